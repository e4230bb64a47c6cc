"""Smallest use of the SDK: build a data object and print it."""
import doviraver as dv

print(dv.__doc__)
ddo = dv.DDO(5)
ddo.setPayload(b"hello, node")
print(ddo, ddo.payload_text(), ddo.payload_hex(4))
