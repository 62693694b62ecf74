#!/usr/bin/env python3
"""Writes the quoll(1) manual page from the program's own help text.

The flags, their defaults and the examples are read from `quoll --help` of
the build being packaged, so the page cannot drift from the program. The
defaults that depend on who runs the program (the account name, the home
folder) are shown as what they are, not as the builder's values. Exit
statuses, files and environment are written here, beside the help they
extend.

Usage: man_page.py QUOLL VERSION DATE > quoll.1
  DATE is YYYY-MM-DD (the release commit's date, for a reproducible page).
"""
import getpass
import os
import re
import subprocess
import sys
import tempfile

FLAG_LINE = re.compile(r"^\s+(?:-(?P<short>\w), )?--(?P<long>[\w-]+)(?: (?P<type>\w+))?\s{2,}(?P<usage>.*)$")


def help_text(quoll):
    """quoll --help with HOME at a folder of ours, so that the home can be
    told apart from the rest of a default."""
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
        out = subprocess.run([quoll, "--help"], env=env, cwd=home, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=True, timeout=30).stdout.decode()
        return out.replace(home, "~"), account_name()


def account_name():
    try:
        import pwd
        return pwd.getpwuid(os.getuid()).pw_name
    except (ImportError, KeyError):
        return getpass.getuser()


def roff(text):
    """Text for a roff line: backslashes and dashes escaped, no leading dot."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def sections(text):
    """The help's parts: the description, the use line, examples and flags."""
    description, _, rest = text.partition("\n\nUsage:\n")
    usage, _, rest = rest.partition("\n\nExamples:\n")
    examples, _, flags = rest.partition("\n\nFlags:\n")
    return description.strip(), usage.strip(), examples.rstrip("\n").split("\n"), flags.rstrip("\n").split("\n")


def flag_entries(lines, user):
    out = []
    for line in lines:
        m = FLAG_LINE.match(line)
        if not m:
            raise SystemExit(f"man_page.py: unexpected flag line in the help: {line!r}")
        usage = m["usage"]
        if m["long"] == "ssh-user":
            # The builder's account is no default of anybody else's.
            usage = usage.replace(f'(default "{user}")', "(default: the name of the account that runs quoll)")
        out.append((m["short"], m["long"], m["type"], usage))
    return out


def page(quoll, version, date):
    text, user = help_text(quoll)
    description, usage, examples, flags = sections(text)
    name = usage.split()[0]
    out = [
        f'.TH {name.upper()} 1 "{date}" "{name} {version}" "User Commands"',
        ".SH NAME",
        f"{name} \\- {roff(description.rstrip('.'))}",
        ".SH SYNOPSIS",
        f".B {name}",
        "[\\fIflags\\fR]",
        ".SH DESCRIPTION",
        f"{roff(description)}",
        ".PP",
        "At start",
        f".B {name}",
        "reads the private key, logs in to the SSH server by public key, checking the",
        "server's host key against",
        ".IR ~/.ssh/known_hosts ,",
        "and then serves HTTP proxy clients on the listen address. Every upstream",
        'connection is a "direct\\-tcpip" channel of that one SSH connection:',
        "absolute\\-URL requests are forwarded to their origin without any of the",
        "client's headers, and CONNECT requests become byte\\-exact tunnels. Each",
        "exchange is logged on standard error with the bytes moved and the time taken.",
        ".PP",
        "The SSH connection is opened once. When it is lost, every later request",
        f"fails until {name} is started again.",
        ".SH OPTIONS",
    ]
    for short, long, type_, text_ in flag_entries(flags, user):
        names = (f"\\fB\\-{short}\\fR, " if short else "") + f"\\fB\\-\\-{long}\\fR"
        if type_:
            names += f" \\fI{type_}\\fR"
        out += [".TP", names, roff(text_)]
    out += [".SH EXAMPLES", ".nf", ".RS 2"]
    out += [roff(line.strip()) for line in examples]
    out += [".RE", ".fi"]
    out += [
        ".SH EXIT STATUS",
        ".TP",
        "0",
        "The help or the version was printed.",
        ".TP",
        "1",
        "A command\\-line error, or a failure at start (the account or home folder,",
        "the key file, the SSH connection or login, listening); the error is the",
        "last line on standard error. While serving, the program does not end by itself.",
        ".SH ENVIRONMENT",
        ".TP",
        ".B HOME",
        "The home folder, where the default key file and",
        ".I known_hosts",
        "are looked up.",
        ".SH FILES",
        ".TP",
        ".I ~/.ssh/id_ed25519",
        "The default private key (OpenSSH or PEM form, without a passphrase).",
        ".TP",
        ".I ~/.ssh/known_hosts",
        "The SSH server's host key must be listed here, as",
        ".BR ssh (1)",
        "records it.",
        ".TP",
        ".I config.toml",
        "The configuration file in the working folder, or the one",
        "\\fB\\-\\-config\\fR names; it is read, but no setting is taken from it.",
        ".SH SEE ALSO",
        ".BR ssh (1),",
        ".BR ssh\\-keygen (1),",
        ".BR sshd (8)",
    ]
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sys.stdout.write(page(*sys.argv[1:]))


if __name__ == "__main__":
    main()
