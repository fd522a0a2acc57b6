# SPDX-License-Identifier: MIT
"""screen.py - the two screens of screen.c in Python, typed by qvplus.types:
the home feed's shelves, then the files of a title (canned answers)."""
import qvplus

CATALOG = "https://catalog.demo.test"
FILES = "https://files.demo.test"


def add_routes(c: qvplus.Client) -> None:
    c.fake_add_route("GET", CATALOG + "/?format=json&cap=15&profile=0", body={"ok": True, "shelves": [
        {"title": "Popular", "items": [{"id": "tt0133093", "title": "The Demo"},
                                       {"id": "tt0000002", "title": "Another"}]},
        {"title": "New", "items": []}]})
    c.fake_add_route("GET", FILES + "/api/AAA/IsMovie?imdbId=tt0133093", body="true")
    c.fake_add_route("GET", FILES + "/api/finder/getfiles?id=tt0133093&s=&e=&ex=true&uid=", body=[
        {"key": "f1", "fileName": "The.Demo.1080p.mp4", "size": 1468006400, "videoWidth": 1920,
         "entries": [{"isActive": True, "uri": "https://cdn.demo.test/the-demo.mp4"}]}])


def show_home(c: qvplus.Client) -> None:
    """The home feed: each shelf's title and its items."""
    home = c.home()
    for shelf in home.get("shelves", []):
        print(shelf.get("title", ""))
        for item in shelf.get("items", []):
            print("  " + item.get("title", "?"))


def show_files(c: qvplus.Client, imdb_id: str) -> None:
    """A title's files: name, size, resolution and how the first entry plays."""
    files = c.detail_files(imdb_id, c.user_id, has_aurelle=True)
    for f in files["files"]:
        print("%s  %d bytes  %s  %s" % (f["file_name"], f["size_bytes"], f["resolution_standard"],
                                        f["entries"][0]["entry_kind"]))


def main() -> None:
    with qvplus.Client("fake", base_url=CATALOG, gcp_url=FILES) as c:
        add_routes(c)
        show_home(c)
        show_files(c, "tt0133093")


if __name__ == "__main__":
    main()
