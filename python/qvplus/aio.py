# SPDX-License-Identifier: MIT
"""The asyncio client: the methods of Client as coroutines, each call made in
the client's own worker thread, so that the event loop never waits for the
network."""
import asyncio
import concurrent.futures
from typing import Any, Callable, Literal, Mapping, Optional, Tuple, TypeVar, Union, overload

from .client import _RECANCEL_S, Client, JSONObject, PathArg, TransportArg, _Ticket, _worker
from .types import (AccountResult, BrowseResult, ContinueResult, DetailFilesResult, ExternalSubtitlesResult,
                    GetGroupResult, HomeCachedResult, HomeResult, LoginResult, PersonResult, PrewarmResult,
                    ResolveEntryResult, ResolveTrailerResult, SaveProgressResult, SearchResult, TitleResult, TvResult,
                    WatchlistResult, WatchlistSetResult, WatchResult)
from .errors import ClientClosed
from .transport import CurlTransport

T = TypeVar("T")


class AsyncClient:
    """A client for asyncio, taking the same arguments as :class:`Client`.

    Every method of Client is a coroutine here. The calls of one client run
    one after the other in a worker thread of its own (a log function of its
    transport is called there). Cancelling the task of a call stops it: the
    coroutine raises :class:`asyncio.CancelledError` at once, the library is
    asked to stop the request (it does within about 100 ms) and the client
    stays usable. ``async with`` closes the client; so do aclose() and close().
    """

    def __init__(self, transport: TransportArg = None, *, base_url: Optional[str] = None,
                 auth_url: Optional[str] = None, gcp_url: Optional[str] = None, mfunc_url: Optional[str] = None,
                 qvimdb_url: Optional[str] = None, auth_mode: Optional[int] = None, token: Optional[str] = None,
                 password: Optional[str] = None, profile: Optional[int] = None, timeout_ms: Optional[int] = None,
                 stall_ms: Optional[int] = None, image_widths: Optional[Tuple[int, int, int]] = None,
                 cache_dir: Optional[PathArg] = None) -> None:
        self._client = Client(transport, base_url=base_url, auth_url=auth_url, gcp_url=gcp_url,
                              mfunc_url=mfunc_url, qvimdb_url=qvimdb_url, auth_mode=auth_mode, token=token,
                              password=password, profile=profile, timeout_ms=timeout_ms, stall_ms=stall_ms,
                              image_widths=image_widths, cache_dir=cache_dir)
        self._worker = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="qvplus-async")

    @property
    def client(self) -> Client:
        """The synchronous client underneath (its calls share the same lock)."""
        return self._client

    @property
    def closed(self) -> bool:
        """True once the client is closed."""
        return self._client.closed

    async def _call(self, method: Callable[..., T], *args: Any, **kwargs: Any) -> T:
        if self._client.closed:
            raise ClientClosed("the client is closed")
        ticket = _Ticket()

        def job() -> T:
            _worker.ticket = ticket
            try:
                return method(*args, **kwargs)
            finally:
                _worker.ticket = None

        loop = asyncio.get_running_loop()
        try:
            work = self._worker.submit(job)
        except RuntimeError:  # the worker was shut down by close()
            raise ClientClosed("the client is closed") from None
        try:
            return await asyncio.wrap_future(work, loop=loop)
        except asyncio.CancelledError:
            # A call still queued is dropped by the cancelled future; one that
            # runs is stopped in the library.
            self._client._cancel_ticket(ticket)
            if not work.done():
                loop.call_later(_RECANCEL_S, self._recancel, loop, ticket, work)
            raise

    def _recancel(self, loop: asyncio.AbstractEventLoop, ticket: _Ticket,
                  work: "concurrent.futures.Future[Any]") -> None:
        if work.done():
            return
        self._client._cancel_ticket(ticket)
        loop.call_later(_RECANCEL_S, self._recancel, loop, ticket, work)

    # ---- lifecycle ---------------------------------------------------------

    def close(self) -> None:
        """Closes the client from a thread (blocking): cancels the call in
        progress, waits for it, destroys the handle and lets the worker end."""
        self._client.close()
        self._worker.shutdown(wait=False)

    async def aclose(self) -> None:
        """Closes the client without blocking the event loop."""
        await asyncio.get_running_loop().run_in_executor(None, self.close)

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # interpreter shutdown
            pass

    async def cancel(self) -> None:
        """Asks the call in progress, if any, to stop (see Client.cancel)."""
        self._client.cancel()

    # ---- transports and configuration ---------------------------------------

    async def use_fake(self) -> None:
        """Switches to the built-in fake transport."""
        await self._call(self._client.use_fake)

    async def use_curl(self, transport: Optional[CurlTransport] = None) -> None:
        """Switches to a libcurl transport (see Client.use_curl)."""
        await self._call(self._client.use_curl, transport)

    async def remove_transport(self) -> None:
        """Removes the installed transport."""
        await self._call(self._client.remove_transport)

    async def set_base_url(self, url: Optional[str]) -> None:
        """URL of the catalog service; None or "" restores the default."""
        await self._call(self._client.set_base_url, url)

    async def set_auth_url(self, url: Optional[str]) -> None:
        """URL of the sign-in service; None or "" restores the default."""
        await self._call(self._client.set_auth_url, url)

    async def set_gcp_url(self, url: Optional[str]) -> None:
        """URL of the file index service; None or "" restores the default."""
        await self._call(self._client.set_gcp_url, url)

    async def set_mfunc_url(self, url: Optional[str]) -> None:
        """URL of the user functions service; None or "" restores the default."""
        await self._call(self._client.set_mfunc_url, url)

    async def set_qvimdb_url(self, url: Optional[str]) -> None:
        """URL of the metadata service; None or "" restores the default."""
        await self._call(self._client.set_qvimdb_url, url)

    async def set_auth_mode(self, mode: int) -> None:
        """AUTH_JWT, AUTH_PASSWORD or AUTH_NONE."""
        await self._call(self._client.set_auth_mode, mode)

    async def set_token(self, jwt: Optional[str]) -> None:
        """Installs a session token; None or "" removes it."""
        await self._call(self._client.set_token, jwt)

    async def set_password(self, password: Optional[str]) -> None:
        """Installs the password of password mode; None or "" removes it."""
        await self._call(self._client.set_password, password)

    async def set_profile(self, profile_id: int) -> None:
        """The profile that operations given a negative profile use."""
        await self._call(self._client.set_profile, profile_id)

    async def set_timeout_ms(self, timeout_ms: int) -> None:
        """Time limit of each request in milliseconds."""
        await self._call(self._client.set_timeout_ms, timeout_ms)

    async def set_stall_ms(self, stall_ms: int) -> None:
        """Ends a request that receives nothing for this many milliseconds (0: no limit)."""
        await self._call(self._client.set_stall_ms, stall_ms)

    async def set_image_widths(self, card: int, detail: int, backdrop: int) -> None:
        """Widths that image URLs in results are resized to."""
        await self._call(self._client.set_image_widths, card, detail, backdrop)

    async def set_cache_dir(self, directory: Optional[PathArg]) -> None:
        """Folder of the home-feed disk cache; None or "" turns it off."""
        await self._call(self._client.set_cache_dir, directory)

    async def arm_writes(self, armed: bool = True) -> None:
        """Allows (or with False forbids again) the write operations."""
        await self._call(self._client.arm_writes, armed)

    async def clear_link_cache(self) -> None:
        """Empties the resolved-link and runtime-group caches."""
        await self._call(self._client.clear_link_cache)

    async def logout(self) -> None:
        """Signs out locally (see Client.logout)."""
        await self._call(self._client.logout)

    async def is_authenticated(self) -> bool:
        """True when the current mode has its secret."""
        return await self._call(self._client.is_authenticated)

    async def fake_reset(self) -> None:
        """Removes the fake transport's routes, counter and record."""
        await self._call(self._client.fake_reset)

    async def fake_add_route(self, method: str, url: str, status: int = 200, body: Any = "",
                             headers: Union[None, str, Mapping[str, str]] = None) -> None:
        """A canned answer of the fake transport (see Client.fake_add_route)."""
        await self._call(self._client.fake_add_route, method, url, status, body, headers)

    async def fake_load_routes(self, routes: Any) -> None:
        """Adds the routes of a route file, or of its content (see Client.fake_load_routes)."""
        await self._call(self._client.fake_load_routes, routes)

    async def fake_request_count(self) -> int:
        """Requests the fake transport received."""
        return await self._call(self._client.fake_request_count)

    async def fake_last_request(self) -> Optional[JSONObject]:
        """The last request the fake transport received; None when none."""
        return await self._call(self._client.fake_last_request)

    # ---- operations ----------------------------------------------------------

    @overload
    async def login(self, email: str, password: str, *, raw: Literal[False] = ...) -> LoginResult: ...
    @overload
    async def login(self, email: str, password: str, *, raw: Literal[True]) -> str: ...

    async def login(self, email: str, password: str, *, raw: bool = False) -> Union[LoginResult, str]:
        """Signs in; see Client.login."""
        return await self._call(self._client.login, email, password, raw=raw)

    @overload
    async def title(self, imdb_id: str, *, raw: Literal[False] = ...) -> TitleResult: ...
    @overload
    async def title(self, imdb_id: str, *, raw: Literal[True]) -> str: ...

    async def title(self, imdb_id: str, *, raw: bool = False) -> Union[TitleResult, str]:
        """A title's detail page; see Client.title."""
        return await self._call(self._client.title, imdb_id, raw=raw)

    @overload
    async def tv(self, imdb_id: str, season: int = ..., *, raw: Literal[False] = ...) -> TvResult: ...
    @overload
    async def tv(self, imdb_id: str, season: int = ..., *, raw: Literal[True]) -> str: ...

    async def tv(self, imdb_id: str, season: int = -1, *, raw: bool = False) -> Union[TvResult, str]:
        """A series' detail page; see Client.tv."""
        return await self._call(self._client.tv, imdb_id, season, raw=raw)

    @overload
    async def person(self, id_or_name: str, *, raw: Literal[False] = ...) -> PersonResult: ...
    @overload
    async def person(self, id_or_name: str, *, raw: Literal[True]) -> str: ...

    async def person(self, id_or_name: str, *, raw: bool = False) -> Union[PersonResult, str]:
        """A person's page; see Client.person."""
        return await self._call(self._client.person, id_or_name, raw=raw)

    @overload
    async def search(self, query: str, page: int = ..., *, raw: Literal[False] = ...) -> SearchResult: ...
    @overload
    async def search(self, query: str, page: int = ..., *, raw: Literal[True]) -> str: ...

    async def search(self, query: str, page: int = 1, *, raw: bool = False) -> Union[SearchResult, str]:
        """One page of search results; see Client.search."""
        return await self._call(self._client.search, query, page, raw=raw)

    @overload
    async def account(self, *, raw: Literal[False] = ...) -> AccountResult: ...
    @overload
    async def account(self, *, raw: Literal[True]) -> str: ...

    async def account(self, *, raw: bool = False) -> Union[AccountResult, str]:
        """The signed-in account; see Client.account."""
        return await self._call(self._client.account, raw=raw)

    @overload
    async def browse(self, kind: Optional[str] = ..., list_name: Optional[str] = ..., page: int = ..., *, raw: Literal[False] = ...) -> BrowseResult: ...
    @overload
    async def browse(self, kind: Optional[str] = ..., list_name: Optional[str] = ..., page: int = ..., *, raw: Literal[True]) -> str: ...

    async def browse(self, kind: Optional[str] = None, list_name: Optional[str] = None, page: int = 0, *, raw: bool = False) -> Union[BrowseResult, str]:
        """A catalog list; see Client.browse."""
        return await self._call(self._client.browse, kind, list_name, page, raw=raw)

    @overload
    async def watchlist_get(self, *, raw: Literal[False] = ...) -> WatchlistResult: ...
    @overload
    async def watchlist_get(self, *, raw: Literal[True]) -> str: ...

    async def watchlist_get(self, *, raw: bool = False) -> Union[WatchlistResult, str]:
        """The viewer's watchlist; see Client.watchlist_get."""
        return await self._call(self._client.watchlist_get, raw=raw)

    @overload
    async def prewarm(self, imdb_id: str, season: int = ..., episode: int = ..., *, raw: Literal[False] = ...) -> PrewarmResult: ...
    @overload
    async def prewarm(self, imdb_id: str, season: int = ..., episode: int = ..., *, raw: Literal[True]) -> str: ...

    async def prewarm(self, imdb_id: str, season: int = -1, episode: int = -1, *, raw: bool = False) -> Union[PrewarmResult, str]:
        """Prepares playback; see Client.prewarm."""
        return await self._call(self._client.prewarm, imdb_id, season, episode, raw=raw)

    @overload
    async def home(self, profile: int = ..., cap: int = ..., *, raw: Literal[False] = ...) -> HomeResult: ...
    @overload
    async def home(self, profile: int = ..., cap: int = ..., *, raw: Literal[True]) -> str: ...

    async def home(self, profile: int = -1, cap: int = 0, *, raw: bool = False) -> Union[HomeResult, str]:
        """The home feed; see Client.home."""
        return await self._call(self._client.home, profile, cap, raw=raw)

    @overload
    async def home_cached(self, profile: int = ..., *, raw: Literal[False] = ...) -> HomeCachedResult: ...
    @overload
    async def home_cached(self, profile: int = ..., *, raw: Literal[True]) -> str: ...

    async def home_cached(self, profile: int = -1, *, raw: bool = False) -> Union[HomeCachedResult, str]:
        """The cached home feed; see Client.home_cached."""
        return await self._call(self._client.home_cached, profile, raw=raw)

    @overload
    async def continue_watching(self, profile: int = ..., *, raw: Literal[False] = ...) -> ContinueResult: ...
    @overload
    async def continue_watching(self, profile: int = ..., *, raw: Literal[True]) -> str: ...

    async def continue_watching(self, profile: int = -1, *, raw: bool = False) -> Union[ContinueResult, str]:
        """The continue-watching row; see Client.continue_watching."""
        return await self._call(self._client.continue_watching, profile, raw=raw)

    @overload
    async def watch(self, imdb_id: str, season: int = ..., episode: int = ..., native_mode: bool = ..., file_index: int = ..., *, raw: Literal[False] = ...) -> WatchResult: ...
    @overload
    async def watch(self, imdb_id: str, season: int = ..., episode: int = ..., native_mode: bool = ..., file_index: int = ..., *, raw: Literal[True]) -> str: ...

    async def watch(self, imdb_id: str, season: int = -1, episode: int = -1, native_mode: bool = False, file_index: int = -1, *, raw: bool = False) -> Union[WatchResult, str]:
        """How to play a title or an episode; see Client.watch."""
        return await self._call(self._client.watch, imdb_id, season, episode, native_mode, file_index, raw=raw)

    @overload
    async def save_progress(self, imdb_id: str, season: int, episode: int, position_sec: float, duration_sec: float, file_size: int = ..., *, raw: Literal[False] = ...) -> SaveProgressResult: ...
    @overload
    async def save_progress(self, imdb_id: str, season: int, episode: int, position_sec: float, duration_sec: float, file_size: int = ..., *, raw: Literal[True]) -> str: ...

    async def save_progress(self, imdb_id: str, season: int, episode: int, position_sec: float, duration_sec: float, file_size: int = 0, *, raw: bool = False) -> Union[SaveProgressResult, str]:
        """Records a playback position; see Client.save_progress."""
        return await self._call(self._client.save_progress, imdb_id, season, episode, position_sec, duration_sec, file_size, raw=raw)

    @overload
    async def watchlist_set(self, imdb_id: str, add: bool = ..., *, raw: Literal[False] = ...) -> WatchlistSetResult: ...
    @overload
    async def watchlist_set(self, imdb_id: str, add: bool = ..., *, raw: Literal[True]) -> str: ...

    async def watchlist_set(self, imdb_id: str, add: bool = True, *, raw: bool = False) -> Union[WatchlistSetResult, str]:
        """Adds or removes a watchlist title; see Client.watchlist_set."""
        return await self._call(self._client.watchlist_set, imdb_id, add, raw=raw)

    @overload
    async def detail_files(self, imdb_id: str, user_id: Optional[str] = ..., profile_id: int = ..., has_aurelle: bool = ..., season: int = ..., episode: int = ..., *, raw: Literal[False] = ...) -> DetailFilesResult: ...
    @overload
    async def detail_files(self, imdb_id: str, user_id: Optional[str] = ..., profile_id: int = ..., has_aurelle: bool = ..., season: int = ..., episode: int = ..., *, raw: Literal[True]) -> str: ...

    async def detail_files(self, imdb_id: str, user_id: Optional[str] = None, profile_id: int = -1, has_aurelle: bool = False, season: int = -1, episode: int = -1, *, raw: bool = False) -> Union[DetailFilesResult, str]:
        """Playable files of a title; see Client.detail_files."""
        return await self._call(self._client.detail_files, imdb_id, user_id, profile_id, has_aurelle, season, episode, raw=raw)

    @overload
    async def get_group(self, group_id: str, *, raw: Literal[False] = ...) -> GetGroupResult: ...
    @overload
    async def get_group(self, group_id: str, *, raw: Literal[True]) -> str: ...

    async def get_group(self, group_id: str, *, raw: bool = False) -> Union[GetGroupResult, str]:
        """A runtime configuration group; see Client.get_group."""
        return await self._call(self._client.get_group, group_id, raw=raw)

    @overload
    async def resolve_entry(self, entry_uri: str, content_source: Optional[str] = ..., runtime_configs: Any = ..., season: int = ..., episode: int = ..., full_season: bool = ..., *, raw: Literal[False] = ...) -> ResolveEntryResult: ...
    @overload
    async def resolve_entry(self, entry_uri: str, content_source: Optional[str] = ..., runtime_configs: Any = ..., season: int = ..., episode: int = ..., full_season: bool = ..., *, raw: Literal[True]) -> str: ...

    async def resolve_entry(self, entry_uri: str, content_source: Optional[str] = None, runtime_configs: Any = None, season: int = 0, episode: int = 0, full_season: bool = False, *, raw: bool = False) -> Union[ResolveEntryResult, str]:
        """Turns an entry into what the player needs; see Client.resolve_entry."""
        return await self._call(self._client.resolve_entry, entry_uri, content_source, runtime_configs, season, episode, full_season, raw=raw)

    @overload
    async def external_subtitles(self, imdb_id: str, season: int = ..., episode: int = ..., file_size: int = ..., *, raw: Literal[False] = ...) -> ExternalSubtitlesResult: ...
    @overload
    async def external_subtitles(self, imdb_id: str, season: int = ..., episode: int = ..., file_size: int = ..., *, raw: Literal[True]) -> str: ...

    async def external_subtitles(self, imdb_id: str, season: int = 0, episode: int = 0, file_size: int = 0, *, raw: bool = False) -> Union[ExternalSubtitlesResult, str]:
        """External subtitle tracks; see Client.external_subtitles."""
        return await self._call(self._client.external_subtitles, imdb_id, season, episode, file_size, raw=raw)

    @overload
    async def resolve_trailer(self, imdb_id: str, *, raw: Literal[False] = ...) -> ResolveTrailerResult: ...
    @overload
    async def resolve_trailer(self, imdb_id: str, *, raw: Literal[True]) -> str: ...

    async def resolve_trailer(self, imdb_id: str, *, raw: bool = False) -> Union[ResolveTrailerResult, str]:
        """The trailer link of a title; see Client.resolve_trailer."""
        return await self._call(self._client.resolve_trailer, imdb_id, raw=raw)

