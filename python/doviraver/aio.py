"""asyncio adapter: await arriving DDOs and engine events.

    import asyncio, doviraver as dv
    from doviraver import aio

    async def main():
        node = aio.Node()                      # inside the running loop
        w = node.wrapper                       # a plain VexoWrapper
        w.setAcceptRequestsLevel(dv.trust_all)
        w.doInit(1, 2)
        w.enableDriver(dv._LINK_INET4, "127.0.0.1:7002")
        w.doPerform(dv.PERFORM_CORE_THREAD)
        async for ddo in node:                 # each DDO that arrives
            print(ddo.getOrigin() >> 48, ddo.payload_text())

The engine calls the handler on its own threads; each call only schedules a
callback on the event loop (loop.call_soon_threadsafe), so the program needs
no thread of its own and every await resumes on the loop's thread.
"""

from __future__ import annotations

import asyncio
from collections import deque
from typing import AsyncIterator, Deque, NamedTuple, Optional, Tuple

import doviraver as dv


class Event(NamedTuple):
    """One engine event: the handler method's name and its arguments."""

    name: str
    args: Tuple[object, ...]


class Node(dv.IVexoApiEvent):
    """A VexoWrapper whose events an asyncio program awaits.

    Create it inside a running event loop (or pass `loop`). `receive()` and
    `async for ddo in node` give the DDOs as they arrive (pulled from the node
    that sent them); `event()` gives every engine event, ddoReceived included,
    as an Event. Each queue is unbounded; a program that awaits only one kind
    may call `drop_events()` or set `keep_events=False`.
    """

    def __init__(self, loop: Optional[asyncio.AbstractEventLoop] = None, config: Optional[str] = None,
                 keep_events: bool = True) -> None:
        super().__init__()
        self.loop = loop if loop is not None else asyncio.get_running_loop()
        self.keep_events = keep_events
        self._events: asyncio.Queue[Event] = asyncio.Queue()
        self._origins: Deque[int] = deque()  # announced DDOs not pulled yet; used on the loop's thread only
        self._arrived = asyncio.Event()
        self.wrapper = dv.VexoWrapper(config, self)

    # --- on the loop's thread -------------------------------------------------

    def _deliver(self, event: Event) -> None:
        if event.name == "ddoReceived":
            self._origins.append(int(event.args[2]))  # type: ignore[call-overload]
            self._arrived.set()
        if self.keep_events:
            self._events.put_nowait(event)

    def pull_ready(self) -> Optional[dv.DDO]:
        """An announced DDO that has arrived, without waiting; None if none."""
        while self._origins:
            code, ddo = self.wrapper.pull(self._origins[0])
            self._origins.popleft()
            if code == dv.ERROR_NONE and ddo is not None:
                return ddo
        self._arrived.clear()
        return None

    async def receive(self, timeout: Optional[float] = None) -> dv.DDO:
        """The next DDO to arrive; asyncio.TimeoutError after `timeout` seconds."""
        async def wait() -> dv.DDO:
            while True:
                ddo = self.pull_ready()
                if ddo is not None:
                    return ddo
                await self._arrived.wait()
        return await asyncio.wait_for(wait(), timeout)

    async def event(self, timeout: Optional[float] = None) -> Event:
        """The next engine event; asyncio.TimeoutError after `timeout` seconds."""
        return await asyncio.wait_for(self._events.get(), timeout)

    def drop_events(self) -> None:
        """Forgets the events not awaited yet."""
        while not self._events.empty():
            self._events.get_nowait()

    def __aiter__(self) -> AsyncIterator[dv.DDO]:
        return self._ddos()

    async def _ddos(self) -> AsyncIterator[dv.DDO]:
        while True:
            yield await self.receive()

    # --- on engine threads ------------------------------------------------------

    def _post(self, name: str, *args: object) -> None:
        try:
            self.loop.call_soon_threadsafe(self._deliver, Event(name, args))
        except RuntimeError:
            pass  # the loop is closed: nobody is left to await the event

    def dinAccepted(self, din: int) -> None:
        self._post("dinAccepted", din)

    def ddoReceived(self, size: int, typeset: int, origin: int) -> None:
        self._post("ddoReceived", size, typeset, origin)

    def frisbeeReceived(self, din: int) -> None:
        self._post("frisbeeReceived", din)

    def nodeStateReceived(self, din: int) -> None:
        self._post("nodeStateReceived", din)

    def atsSyncCompleted(self, din: int) -> None:
        self._post("atsSyncCompleted", din)

    def frisbeeDperfCompleted(self, din: int, packets: int, block_size: int) -> None:
        self._post("frisbeeDperfCompleted", din, packets, block_size)

    def networkDiscovered(self, din: int, sid: int, link: dv.link_t) -> None:
        self._post("networkDiscovered", din, sid, link)

    def nodeConnectedToNetwork(self, sid: int, din: int) -> None:
        self._post("nodeConnectedToNetwork", sid, din)

    def streamInfoReceived(self, din: int, kind: dv.stream_type, stream_id: int) -> None:
        self._post("streamInfoReceived", din, kind, stream_id)
