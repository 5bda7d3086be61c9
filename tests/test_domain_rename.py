"""Renaming a mail domain, its rename plug-ins, and the DomainKeys keys that
follow domain aliases, through the real program in the sandbox."""

import os
import sqlite3
import subprocess
import tempfile

import pytest

from test_domain_commands import session

PLUGIN_DIR = "/usr/lib64/tavix-9.0/domain_rename"
MAILNAMES = "/var/qmail/mailnames/"
AUTH_DB = "/var/lib/tavix/mail/auth/passwd.db"
HANDLERS_DB = "/var/lib/tavix/mail/handlers/handlers.db"
HOST = "mail.sandbox.test"          # the sandbox's fully qualified host name
POPUSER_GID = 110

# A plug-in that records how it was called and returns RESULT.
REPORTING_PLUGIN = r"""
#include <stdio.h>
int rename_domain(const char* old_domain, const char* new_domain) {
  FILE* marker = fopen("/var/qmail/plugin-ran", "w");
  if (marker) {
    fprintf(marker, "%s %s\n", old_domain, new_domain);
    fclose(marker);
  }
  return RESULT;
}
"""
CRASHING_PLUGIN = "int rename_domain(const char* o, const char* n) { return *(volatile int*)0; }\n"


def install_plugin(sb, name, source, *flags):
    """Compiles `source` into the sandbox's plug-in directory."""
    target = sb.path(PLUGIN_DIR) / name
    with tempfile.NamedTemporaryFile("w", suffix=".c") as src:
        src.write(source)
        src.flush()
        subprocess.run(["cc", "-shared", "-fPIC", *flags, "-o", str(target), src.name],
                       check=True)


def reporting_plugin(sb, name, result):
    install_plugin(sb, name, REPORTING_PLUGIN, "-DRESULT=%d" % result)


def ok(sb, *args, **kwargs):
    r = sb.run(*args, **kwargs)
    assert r.rc == 0, r
    return r


def add_domain(sb, domain):
    ok(sb, "--add-domain", "--domain-name=" + domain, "--wait-stdin", stdin=session(domain))


def add_domain_alias(sb, domain, alias, mails=None):
    ok(sb, "--add-domain-alias", "--domain-name=" + domain, "--domain-alias-name=" + alias,
       "--set-reject", stdin=session(domain, mails=mails))


def lines(sb, path):
    return sb.read(path).splitlines()


def query(sb, db, sql):
    conn = sqlite3.connect("file:%s?immutable=1" % sb.path(db), uri=True)
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


def add_handler(sb, address):
    conn = sqlite3.connect(sb.path(HANDLERS_DB))
    with conn:
        conn.execute("INSERT INTO handlers (queue, type, enabled, priority, name, address, "
                     "executable, context) VALUES (5, 5, 1, 0, 'spam', ?, '/bin/true', '')",
                     (address,))
    conn.close()


def handler_addresses(sb):
    return [a for (a,) in query(sb, HANDLERS_DB, "SELECT address FROM handlers ORDER BY 1")]


def auth_domains(sb):
    return [n for (n,) in query(sb, AUTH_DB, "SELECT name FROM domains ORDER BY 1")]


def auth_users(sb):
    return [a for (a,) in query(sb, AUTH_DB, "SELECT u.name || '@' || d.name FROM users u "
                                             "JOIN domains d ON u.dom_id = d.id ORDER BY 1")]


def hosted_domain(sb, domain, alias="alias.example"):
    """A domain with a mailbox, an alias of it, a domain alias and a handler."""
    add_domain(sb, domain)
    john = session(domain, mails={"john": []})
    ok(sb, "--add-mailname", "--domain-name=" + domain, "--mailname=john", stdin=john)
    ok(sb, "--add-mailbox", "--domain-name=" + domain, "--mailname=john",
       env={"ZON_PASSWORD": "secret"}, stdin=john)
    ok(sb, "--add-alias", "--domain-name=" + domain, "--mailname=john", "--alias=info",
       stdin=john)
    add_domain_alias(sb, domain, alias, mails={"john": []})
    add_handler(sb, "john@" + domain)


def rename(sb, old, new):
    return sb.run("--rename-domain", "--old-domain-name=" + old, "--new-domain-name=" + new)


def test_rename_moves_every_mention_of_the_domain(mail_sandbox):
    sb = mail_sandbox
    hosted_domain(sb, "old.example")
    reporting_plugin(sb, "report.so", 0)

    r = rename(sb, "old.example", "New.Example")
    assert r.rc == 0, r
    assert not sb.exists(MAILNAMES + "old.example")
    assert sb.exists(MAILNAMES + "new.example/john/Maildir/new")
    assert lines(sb, "/var/qmail/control/rcpthosts") == ["new.example", "alias.example"]
    assert lines(sb, "/var/qmail/control/virtualdomains") == [
        "new.example:new.example", "alias.example:new.example"]
    assign = lines(sb, "/var/qmail/users/assign")
    home = "/var/qmail/mailnames/new.example"
    for line in ("=new.example-john:popuser:110:110:%s/john:::" % home,
                 "=new.example-info:popuser:110:110:%s/john:::" % home):
        assert line in assign
    assert not any("old.example-" in line or "mailnames/old.example" in line for line in assign)
    assert auth_domains(sb) == ["alias.example", "new.example"]
    assert auth_users(sb) == ["info@new.example", "john@alias.example", "john@new.example"]
    assert handler_addresses(sb) == ["john@new.example"]
    assert sb.read("/var/qmail/plugin-ran") == "old.example new.example\n"
    assert len(r.newu_calls) == 1 and r.init_calls == [["restart"]], r


@pytest.mark.parametrize("plugin, rc, message", [
    ("not-a-library", 0, "cannop load '%s/not-a-library' plugin: " % PLUGIN_DIR),
    ("returns-3", 1, "plugin 'returns-3.so' failed with status '3'"),
    ("crashes", 1, "child killed by signal: 11"),
    ("no-directory", 1, "plugin directory '%s' not exists or not directory" % PLUGIN_DIR),
])
def test_plugins_decide_whether_the_rename_completes(mail_sandbox, plugin, rc, message):
    sb = mail_sandbox
    hosted_domain(sb, "old.example")
    if plugin == "not-a-library":
        sb.write(PLUGIN_DIR + "/not-a-library", "#!/bin/sh\nexit 1\n", mode=0o755)
    elif plugin == "returns-3":
        reporting_plugin(sb, "returns-3.so", 3)
    elif plugin == "crashes":
        install_plugin(sb, "crashes.so", CRASHING_PLUGIN)
    else:
        os.rmdir(sb.path(PLUGIN_DIR))

    r = rename(sb, "old.example", "new.example")
    assert r.rc == rc, r
    assert message in r.err
    # The plug-ins run after the qmail files and the authentication
    # database changed, before the handlers move and qmail restarts.
    assert lines(sb, "/var/qmail/control/rcpthosts") == ["new.example", "alias.example"]
    assert "new.example" in auth_domains(sb)
    if rc == 0:
        assert handler_addresses(sb) == ["john@new.example"]
        assert r.init_calls == [["restart"]], r
    else:
        assert handler_addresses(sb) == ["john@old.example"]
        assert r.init_calls == [] and r.newu_calls == [], r


def test_rename_onto_an_existing_domain_changes_nothing(mail_sandbox):
    sb = mail_sandbox
    hosted_domain(sb, "old.example")
    add_domain(sb, "taken.example")
    before = sb.snapshot()

    r = rename(sb, "old.example", "taken.example")
    assert r.rc == 1, r
    assert "Mail directory /var/qmail/mailnames/taken.example already exists." in r.err
    assert sb.describe(sb.changed_files(before, sb.snapshot())) == ""
    assert r.init_calls == [] and r.newu_calls == [], r


def test_the_host_name_stays_accepted_and_local(mail_sandbox):
    sb = mail_sandbox
    hosted_domain(sb, HOST)
    assert lines(sb, "/var/qmail/control/locals") == ["localhost"]

    # Away from the host name: the machine's own name is kept.
    ok(sb, "--rename-domain", "--old-domain-name=" + HOST, "--new-domain-name=new.example")
    assert lines(sb, "/var/qmail/control/rcpthosts") == ["new.example", "alias.example", HOST]
    assert lines(sb, "/var/qmail/control/locals") == ["localhost", HOST]

    # Onto it: a hosted domain must not be local, or qmail would hand its
    # mail to system accounts.
    ok(sb, "--rename-domain", "--old-domain-name=new.example", "--new-domain-name=" + HOST)
    assert lines(sb, "/var/qmail/control/rcpthosts") == [HOST, "alias.example"]
    assert lines(sb, "/var/qmail/control/locals") == ["localhost"]
    assert sb.exists(MAILNAMES + HOST + "/john")


# --------------------------------------------------------------------------
# DomainKeys keys of domain aliases

KEY = "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----\n"


def key_state(sb, domain):
    """(text, uid, gid, mode) of the domain's key file and (uid, gid, mode) of
    its directory, or None when the directory is missing."""
    directory = sb.path("/etc/domainkeys/" + domain)
    if not os.path.lexists(directory):
        return None
    d = os.stat(directory)
    f = os.stat(directory / "default")
    return ((directory / "default").read_text(), f.st_uid, f.st_gid, f.st_mode & 0o7777,
            (d.st_uid, d.st_gid, d.st_mode & 0o7777))


def test_domain_alias_commands_carry_the_domain_key(mail_sandbox):
    sb = mail_sandbox
    add_domain(sb, "example.com")
    sb.write("/etc/domainkeys/example.com/default", KEY, mode=0o400)
    copied = (KEY, 0, POPUSER_GID, 0o440, (0, 0, 0o755))

    add_domain_alias(sb, "example.com", "Alias.Example")
    assert key_state(sb, "alias.example") == copied

    ok(sb, "--rename-domain-alias", "--domain-name=example.com",
       "--old-domain-alias-name=alias.example", "--new-domain-alias-name=other.example",
       "--set-reject", stdin=session("example.com"))
    assert key_state(sb, "alias.example") is None
    assert key_state(sb, "other.example") == copied

    ok(sb, "--del-domain-alias", "--domain-name=example.com",
       "--domain-alias-name=other.example", stdin=session("example.com"))
    assert sorted(os.listdir(sb.path("/etc/domainkeys"))) == ["example.com"]
    assert sb.read("/etc/domainkeys/example.com/default") == KEY


def test_domain_without_key_gives_its_alias_none(mail_sandbox):
    sb = mail_sandbox
    add_domain(sb, "example.com")
    add_domain_alias(sb, "example.com", "alias.example")
    assert os.listdir(sb.path("/etc/domainkeys")) == []
