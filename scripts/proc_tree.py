"""Processes found through /proc by their place in the process tree: the
descendants of a pid, the members of a session. The end-to-end tests
(tests/e2e/), the benchmarks (bench/lib.py) and the throwaway sshd
(throwaway_sshd.py) use them to end every process they started by its pid,
and to measure those processes. Linux only; the Python standard library only."""

import os


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: [0] state,
    [1] ppid, [2] process group, [3] session, ... [11] utime, [12] stime
    (field n of proc(5) is [n - 3]). OSError once pid is gone."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    # The command name is in parentheses and may hold blanks: split after it.
    return stat[stat.rindex(")") + 2:].split()


def processes():
    """{pid: stat_fields(pid)} of every process /proc lists now; one that
    ends while it is read is left out."""
    out = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                out[int(entry)] = stat_fields(entry)
            except OSError:
                pass
    return out


def children_of(pid):
    """Every descendant of pid still in the table, found by walking the ppid links."""
    children = {}
    for child, fields in processes().items():
        children.setdefault(int(fields[1]), []).append(child)
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def cmdline(pid):
    """The raw command line of pid (NUL-separated), b"" once it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read()
    except OSError:
        return b""


def session_pids(sid, marker=None):
    """Pids of the live (not zombie) processes in session sid, and of those
    whose command line holds marker (a directory of the run's own: Chromium's
    crash handlers leave the session but name the run's HOME)."""
    return [pid for pid, fields in processes().items()
            if fields[0] != "Z" and (int(fields[3]) == sid or (marker and marker.encode() in cmdline(pid)))]
