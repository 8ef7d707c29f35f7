"""Pieces the benchmark scripts share."""

import socket
import time
import urllib.request


def free_port():
    """A port that was free a moment ago on 127.0.0.1."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_health(port, tries, pause=0.05):
    """Whether the server on `port` answered /health within `tries` attempts."""
    for _ in range(tries):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/health" % port).read()
            return True
        except Exception:
            time.sleep(pause)
    return False
