# SPDX-License-Identifier: MIT
# Made by schema/generate.py from the result schemas; do not edit.
"""The shapes of the results, one type per operation, from the result schemas.

An operation whose result the library builds has a TypedDict with every
member; one whose result is the service's own answer (title, home, ...) is a
plain Dict[str, Any], since the library fixes only a few of its members.
"""
from typing import Any, Dict, List, Literal, Optional, TypedDict, Union

__all__ = ["AccountResult", "BrowseResult", "ContinueResult", "DetailFilesEntry", "DetailFilesFile", "DetailFilesFileBadges", "DetailFilesResult", "DetailFilesResultEpisodesMapValue", "DetailFilesResultProgressItem", "DetailFilesResultWatchProvidersItem", "ExternalSubtitlesResult", "ExternalSubtitlesResultTracksItem", "GetGroupResult", "HomeCachedResult", "HomeResult", "LoginResult", "LoginResultRequired", "PersonResult", "PrewarmResult", "ResolveEntryDebrid", "ResolveEntryDebridHandlersItem", "ResolveEntryDirectUrl", "ResolveEntryDirectUrlRequired", "ResolveEntryResult", "ResolveEntryRuntimeconfig", "ResolveEntryRuntimeconfigHeaders", "ResolveTrailerResult", "SaveProgressResult", "SearchResult", "TitleResult", "TvResult", "WatchResult", "WatchlistResult", "WatchlistSetResult"]


class LoginResultRequired(TypedDict):
    """The signed-in session. It holds the session token: the library wipes it when the result slot is released."""
    #: Always true.
    ok: Literal[True]
    #: The user's id: the answer's, else the token's claim, else "".
    userId: str
    #: The user's e-mail: the answer's, else the token's claim, else the address given.
    email: str
    #: The session token, a JWT of three dot-separated parts.
    token: str


class LoginResult(LoginResultRequired, total=False):
    """The signed-in session. It holds the session token: the library wipes it when the result slot is released."""
    #: The answer's "name", when it is a string.
    name: str
    #: The answer's "exp", when it is an integer.
    exp: int


class DetailFilesFileBadges(TypedDict):
    """What the file offers."""
    #: Listed by the global index, or playable through a CDN marker.
    quendal_plus: bool
    #: Playable through a CDN marker.
    high_speed: bool
    #: Playable over HTTP in a cast-friendly container (.mp4, .webm), not HEVC.
    chromecast: bool


class DetailFilesEntry(TypedDict):
    """One active entry of a file, classified."""
    #: The entry's "uri" as listed ("" when it has none).
    uri: str
    #: The entry's "url" as listed ("" when it has none); used when "uri" is empty.
    url: str
    #: Name of the entry's content source: one of the known names for a known id or name, the text as listed for an unknown name, "Unknown" otherwise.
    content_source: str
    #: Id of the content source (0 to 22), -1 when unknown.
    content_source_id: int
    #: What the entry is, as qvplus_resolve_entry takes it.
    entry_kind: Literal["magnet", "torrent", "runtimeconfig", "cdn_marker", "direct_url", "unknown"]
    #: The decoded path of a cdn_marker entry, else "".
    marker_path: str
    #: The group id of a runtimeconfig entry, else "".
    runtime_group_id: str
    #: The path of a runtimeconfig entry without leading or trailing separators, else "".
    runtime_path: str
    #: What to show as the entry's host: the kind for magnets and torrents, the group id for runtimeconfig, the URL's host otherwise, "" for unknown entries.
    display_host: str


class DetailFilesFile(TypedDict):
    """One playable file: listed when it has an active entry; the first file of a name wins."""
    #: The file's key in the index.
    key: str
    #: The title id asked for.
    imdb_id: str
    #: The file's name.
    file_name: str
    #: The file's path.
    path: str
    #: The file's extension as listed, e.g. ".mp4".
    extension: str
    #: Size in bytes, 0 when unknown.
    size_bytes: int
    #: Duration in seconds, 0 when unknown.
    duration_seconds: int
    #: Season of an episode file, 0 otherwise.
    season: int
    #: Episode of an episode file, 0 otherwise.
    episode: int
    #: Video width in pixels, 0 when unknown.
    video_width: int
    #: Video height in pixels, 0 when unknown.
    video_height: int
    #: Audio channels, 0 when unknown.
    audio_channel_count: int
    #: Class of the video width: UNKNOWN (0 or less), SD (to 720), HD (to 1280), FULLHD (to 1920), ULTRAHD (above).
    resolution_standard: Literal["UNKNOWN", "SD", "HD", "FULLHD", "ULTRAHD"]
    #: The video is HEVC.
    is_hevc: bool
    #: The video is HDR.
    is_hdr: bool
    #: The audio is Dolby Atmos.
    is_dolby_atmos: bool
    #: The viewer's progress in this file, in percent.
    progress_pct: float
    #: What the file offers.
    badges: DetailFilesFileBadges
    #: The file's active entries, in listed order.
    entries: List[DetailFilesEntry]


class DetailFilesResultProgressItem(TypedDict):
    """One progress record."""
    #: Season, 0 for a film.
    season: int
    #: Episode, 0 for a film.
    episode: int
    #: Size of the file the record is for, 0 when unknown.
    size: int
    #: Progress as a fraction.
    value: float
    #: Progress in percent (value times 100).
    progress_pct: float
    #: The record measures a duration rather than a file.
    is_duration: bool
    #: When the record was last written, as the service gives it.
    updated_at: str


class DetailFilesResultWatchProvidersItem(TypedDict):
    """A watch provider."""
    #: The provider's name.
    provider_name: Literal["QUENDAL+", "SKYDRIVE", "Chromecast"]
    #: How it is watched.
    watch_type: Literal["Rent"]
    #: Order of display, lower first.
    display_priority: Literal[0, 1]


class DetailFilesResultEpisodesMapValue(TypedDict):
    """The files of one episode."""
    #: Season, 1 or more.
    season: int
    #: Episode, 1 or more.
    episode: int
    #: The viewer's progress in the episode, in percent.
    progress_pct: float
    #: The episode's files, as in "files".
    files: List[DetailFilesFile]


class DetailFilesResult(TypedDict):
    """The playable files of a title or an episode, merged with the viewer's progress."""
    #: Always true.
    ok: Literal[True]
    #: The title id asked for.
    imdb_id: str
    #: Where the files came from: the global index, the user's own servers, or none.
    source: Literal["global", "user", "none"]
    #: The index's answer to whether the title is a film; null when not asked or not answered.
    is_movie: Optional[bool]
    #: The season of the most recently updated episode record, 0 when none.
    last_season: int
    #: The viewer's progress in the film, in percent.
    movie_progress_pct: float
    #: The files, in listed order.
    files: List[DetailFilesFile]
    #: The viewer's progress records.
    progress: List[DetailFilesResultProgressItem]
    #: One provider per badge that some file has, in badge order.
    watch_providers: List[DetailFilesResultWatchProvidersItem]
    #: The episode files grouped by episode, keyed "S<season>E<episode>".
    episodes_map: Dict[str, DetailFilesResultEpisodesMapValue]


class GetGroupResult(TypedDict):
    """A runtime configuration group, normalised. Its settings hold credentials: the library wipes the result when it releases it."""
    #: Always true.
    ok: Literal[True]
    #: The group's id: its own, else the id asked for.
    id: str
    #: The group's runtime type (its settings' "RuntimeType"), "" when it has none.
    runtime_type: str
    #: The group's custom name, else its id.
    display_name: str
    #: True when the group came from the handle's cache without a request.
    cached: bool
    #: The group's runtime settings as the service sends them, credentials included.
    settings: Dict[str, Any]


class ResolveEntryDebridHandlersItem(TypedDict):
    """A debrid account."""
    #: The group's id, "" when it has none.
    id: str
    #: The group's runtime type as written in its settings.
    runtime_type: str
    #: The group's custom name, else its id.
    display_name: str
    #: "<runtime_type> - <display_name>", at most 511 bytes.
    label: str
    #: The group's runtime settings as the service sends them, credentials included.
    settings: Dict[str, Any]


class ResolveEntryDebrid(TypedDict):
    """A magnet or torrent: the user's debrid accounts that can take it. No request is sent."""
    #: Always true.
    ok: Literal[True]
    #: Always "debrid".
    kind: Literal["debrid"]
    #: "Magnet" or "Torrent".
    content_source: Literal["Magnet", "Torrent"]
    #: The entry URI given.
    uri: str
    #: The season given, echoed.
    season: int
    #: The episode given, echoed.
    episode: int
    #: The full-season flag given, echoed.
    full_season: bool
    #: One handler per ALLDEBRID, REALDEBRID, Premiumize or DEBRIDLINK group of runtime_configs_json, in its order.
    handlers: List[ResolveEntryDebridHandlersItem]


class ResolveEntryRuntimeconfigHeaders(TypedDict, total=False):
    """Request headers to play "direct_url" with: at most "Authorization"."""
    #: Credentials for the group's server.
    Authorization: str


class ResolveEntryRuntimeconfig(TypedDict):
    """A runtimeconfig:// entry: a direct URL and headers from the group's settings."""
    #: Always true.
    ok: Literal[True]
    #: Always "runtimeconfig".
    kind: Literal["runtimeconfig"]
    #: The group's runtime type (its settings' "RuntimeType"), "" when it has none.
    runtime_type: str
    #: The group id of the URI.
    group_id: str
    #: The group's custom name, else its id.
    display_name: str
    #: The decoded path in the group, ill-formed UTF-8 shown as U+FFFD.
    remote_path: str
    #: The URL to play (QVFS, ASPNET, WebDAV, HTTP and HTTPS groups), else "".
    direct_url: str
    #: True when "direct_url" is "": the host must play it some other way.
    requires_handler: bool
    #: True when the group came from the handle's cache.
    group_cached: bool
    #: Request headers to play "direct_url" with: at most "Authorization".
    headers: ResolveEntryRuntimeconfigHeaders
    #: The group's runtime settings as the service sends them, credentials included.
    settings: Dict[str, Any]


class ResolveEntryDirectUrlRequired(TypedDict):
    """A URL to play as it is: a plain http(s) URL unchanged, or the link a CDN marker was exchanged for."""
    #: Always true.
    ok: Literal[True]
    #: Always "direct_url".
    kind: Literal["direct_url"]
    #: The URL to play.
    url: str
    #: True when the CDN link came from the handle's link cache; false otherwise.
    cached: bool
    #: Request headers to play "url" with: none.
    headers: Dict[str, Any]


class ResolveEntryDirectUrl(ResolveEntryDirectUrlRequired, total=False):
    """A URL to play as it is: a plain http(s) URL unchanged, or the link a CDN marker was exchanged for."""
    #: For a CDN marker only: its decoded path, ill-formed UTF-8 shown as U+FFFD.
    marker_path: str


class ExternalSubtitlesResultTracksItem(TypedDict):
    """One subtitle track."""
    #: A stable hash of the record's key, 0 or more.
    id: int
    #: Where the track is.
    url: str
    #: Language code read from the URL or the label, "" when unknown.
    language: Literal["", "zh-Hans", "zh-Hant", "zh", "en", "es", "fr", "de", "ja", "ko"]
    #: What to show for the track.
    label: str
    #: The track's format by its extension, "" when unknown.
    format: Literal["srt", "ass", "ssa", "vtt", "sub", "sup", ""]
    #: The track belongs to another track ("parent_id").
    is_child: bool
    #: The "id" of the parent track, 0 when none.
    parent_id: int
    #: Always false: the host enables a track.
    is_enabled: Literal[False]


class ExternalSubtitlesResult(TypedDict):
    """The external subtitle tracks of a title or an episode."""
    #: Always true.
    ok: Literal[True]
    #: The title id asked for.
    imdb_id: str
    #: The season asked for, 0 when below 1.
    season: int
    #: The episode asked for, 0 when below 1.
    episode: int
    #: The file size given, echoed.
    file_size: int
    #: The tracks, in answer order.
    tracks: List[ExternalSubtitlesResultTracksItem]


class ResolveTrailerResult(TypedDict):
    """The trailer link of a title."""
    #: True when a trailer link was found.
    ok: bool
    #: The title id asked for.
    imdb_id: str
    #: The trailer's http(s) URL; "" when "ok" is false.
    direct_url: str


#: qvplus_title: the service's object; the library fixes only the members its schema lists.
TitleResult = Dict[str, Any]

#: qvplus_tv: the service's object; the library fixes only the members its schema lists.
TvResult = Dict[str, Any]

#: qvplus_person: the service's object; the library fixes only the members its schema lists.
PersonResult = Dict[str, Any]

#: qvplus_search: the service's object; the library fixes only the members its schema lists.
SearchResult = Dict[str, Any]

#: qvplus_account: the service's object; the library fixes only the members its schema lists.
AccountResult = Dict[str, Any]

#: qvplus_browse: the service's object; the library fixes only the members its schema lists.
BrowseResult = Dict[str, Any]

#: qvplus_watchlist_get: the service's object; the library fixes only the members its schema lists.
WatchlistResult = Dict[str, Any]

#: qvplus_prewarm: the service's object; the library fixes only the members its schema lists.
PrewarmResult = Dict[str, Any]

#: qvplus_home: the service's object; the library fixes only the members its schema lists.
HomeResult = Dict[str, Any]

#: qvplus_home_cached: the service's object; the library fixes only the members its schema lists.
HomeCachedResult = Dict[str, Any]

#: qvplus_continue: the service's object; the library fixes only the members its schema lists.
ContinueResult = Dict[str, Any]

#: qvplus_watch: the service's object; the library fixes only the members its schema lists.
WatchResult = Dict[str, Any]

#: qvplus_save_progress: the service's object; the library fixes only the members its schema lists.
SaveProgressResult = Dict[str, Any]

#: qvplus_watchlist_set: the service's object; the library fixes only the members its schema lists.
WatchlistSetResult = Dict[str, Any]

#: qvplus_resolve_entry
ResolveEntryResult = Union[ResolveEntryDebrid, ResolveEntryRuntimeconfig, ResolveEntryDirectUrl]
