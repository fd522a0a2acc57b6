# SPDX-License-Identifier: MIT
"""The bash completion of qvplus in a real interactive bash, driven through
tmux: a line is typed, Tab pressed, and the line bash shows is read back.

    QVPLUS_COMPLETION=build/tools/qvplus/qvplus.bash python3 -m pytest tools/qvplus/test_completion.py
"""
import os
import shutil
import subprocess
import tempfile
import time
import uuid

import pytest

COMPLETION = os.environ.get("QVPLUS_COMPLETION", "")

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None or not COMPLETION,
                                reason="needs tmux and QVPLUS_COMPLETION")


@pytest.fixture(scope="module")
def shell():
    """An interactive bash in a tmux server of its own, with the completion loaded,
    in a folder holding routes.json."""
    folder = tempfile.mkdtemp(prefix="qvplus-completion-")
    open(os.path.join(folder, "routes.json"), "w").close()
    socket = "qvplus-completion-" + uuid.uuid4().hex[:12]
    tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
    subprocess.run(tmux + ["new-session", "-d", "-x", "250", "-y", "20", "-c", folder,
                           "env -i HOME=%s TERM=xterm PATH=/usr/bin:/bin bash --norc --noprofile" % folder],
                   check=True)
    try:
        def send(*keys):
            subprocess.run(tmux + ["send-keys", "-t", "0", *keys], check=True)

        send("PS1='$ '; bind 'set show-all-if-ambiguous on'; source %s; clear" % COMPLETION, "Enter")
        time.sleep(0.3)

        def complete(line):
            """The screen after typing `line` and Tab."""
            send("C-u", "clear", "Enter")
            time.sleep(0.1)
            send("-l", line)
            send("Tab")
            shown = ""
            for _ in range(40):  # bounded: 2 s
                time.sleep(0.05)
                shown = subprocess.run(tmux + ["capture-pane", "-p", "-t", "0"], capture_output=True,
                                       text=True, check=True).stdout
                if line in shown and shown.rstrip().splitlines()[-1] != "$ " + line:
                    break
            return shown

        yield complete
    finally:
        subprocess.run(tmux + ["kill-server"], check=False)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("typed, shown", [
    # A command after options and their values.
    ("qvplus --fake routes.json ti", "qvplus --fake routes.json title "),
    ("qvplus --profile 0 ac", "qvplus --profile 0 account "),
    ("qvplus --base-url https://x.test ti", "qvplus --base-url https://x.test title "),
    ("qvplus --timeout-ms 5 -v wat", "qvplus --timeout-ms 5 -v watch"),
    # Command names after help.
    ("qvplus help ser", "qvplus help serve "),
    # File names for the options that take files.
    ("qvplus --fake rou", "qvplus --fake routes.json "),
    ("qvplus --token-file rou", "qvplus --token-file routes.json "),
    # Options, including the ones of one command.
    ("qvplus serve routes.json --header-t", "qvplus serve routes.json --header-timeout "),
])
def test_completion_in_a_real_bash(shell, typed, shown):
    screen = shell(typed)
    # tmux drops the blanks at the ends of lines: the line as bash shows it.
    lines = [line for line in screen.splitlines() if line.strip()]
    assert lines and lines[-1] == "$ " + shown.rstrip(), screen
