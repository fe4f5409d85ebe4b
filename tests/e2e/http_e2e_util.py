"""curl helpers shared by the HTTP end-to-end scripts."""
import subprocess


def curl(*arguments, timeout=40):
    return subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout - 10)] + list(arguments),
                          capture_output=True, timeout=timeout)


def get(url, *extra):
    """(status line, headers dict with lower-case names, body)."""
    result = curl("-D", "-", *extra, url)
    assert result.returncode == 0, (url, result.stderr)
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body
