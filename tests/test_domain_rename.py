"""Renaming a mail domain, its rename plug-ins, and the DomainKeys keys that
follow domain aliases, through the real program in the sandbox."""

import os
import subprocess
import tempfile

import pytest

from test_domain_commands import (AUTH_DB, HANDLERS_DB, add_domain, add_domain_alias,
                                  add_handler, add_mailbox, auth_domains, auth_users, break_db,
                                  handlers, lines, ok, session)

PLUGIN_DIR = "/usr/lib64/tavix-9.0/domain_rename"
MAILNAMES = "/var/qmail/mailnames/"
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
    with tempfile.NamedTemporaryFile("w", suffix=".c") as src:
        src.write(source)
        src.flush()
        subprocess.run(["cc", "-shared", "-fPIC", *flags, "-o", str(sb.path(PLUGIN_DIR) / name),
                        src.name], check=True)


def hosted_domain(sb, domain, alias="alias.example"):
    """A domain with a mailbox, an alias of it, a domain alias and a handler."""
    add_domain(sb, domain)
    add_mailbox(sb, "john", domain)
    ok(sb, "--add-alias", "--domain-name=" + domain, "--mailname=john", "--alias=info",
       "--mail-addresses=john")
    add_domain_alias(sb, alias, domain)
    add_handler(sb, "john@" + domain)


def rename(sb, old, new):
    return sb.run("--rename-domain", "--old-domain-name=" + old, "--new-domain-name=" + new)


def test_rename_moves_every_mention_of_the_domain(mail_sandbox):
    sb = mail_sandbox
    hosted_domain(sb, "old.example")
    install_plugin(sb, "report.so", REPORTING_PLUGIN, "-DRESULT=0")

    r = rename(sb, "old.example", "New.Example")
    assert r.rc == 0, r
    assert not sb.exists(MAILNAMES + "old.example")
    assert sb.exists(MAILNAMES + "new.example/john/Maildir/new")
    assert lines(sb, "control/rcpthosts") == ["new.example", "alias.example"]
    assert lines(sb, "control/virtualdomains") == [
        "new.example:new.example", "alias.example:new.example"]
    assign = lines(sb, "users/assign")
    home = "/var/qmail/mailnames/new.example"
    for line in ("=new.example-john:popuser:110:110:%s/john:::" % home,
                 "=new.example-info:popuser:110:110:%s/john:::" % home):
        assert line in assign
    assert not any("old.example-" in line or "mailnames/old.example" in line for line in assign)
    assert sorted(auth_domains(sb)) == ["alias.example", "new.example"]
    assert sorted(auth_users(sb)) == ["info@new.example", "john@alias.example",
                                      "john@new.example"]
    assert list(handlers(sb)) == [("spam", "john@new.example")]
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
        install_plugin(sb, "returns-3.so", REPORTING_PLUGIN, "-DRESULT=3")
    elif plugin == "crashes":
        install_plugin(sb, "crashes.so", CRASHING_PLUGIN)
    else:
        os.rmdir(sb.path(PLUGIN_DIR))

    r = rename(sb, "old.example", "new.example")
    assert r.rc == rc, r
    assert message in r.err
    # The plug-ins run after the qmail files and the authentication
    # database changed, before the handlers move and qmail restarts.
    assert lines(sb, "control/rcpthosts") == ["new.example", "alias.example"]
    assert "new.example" in auth_domains(sb)
    if rc == 0:
        assert list(handlers(sb)) == [("spam", "john@new.example")]
        assert r.init_calls == [["restart"]], r
    else:
        assert list(handlers(sb)) == [("spam", "john@old.example")]
        assert r.init_calls == [] and r.newu_calls == [], r


# A database that cannot be used ends the rename with the earlier steps done
# and qmail not restarted; no plug-in runs once the authentication database
# failed, and the handlers stay where they were.
@pytest.mark.parametrize("broken", [AUTH_DB, HANDLERS_DB], ids=["auth", "handlers"])
def test_a_broken_database_stops_the_rename_before_the_restart(mail_sandbox, broken):
    sb = mail_sandbox
    hosted_domain(sb, "old.example")
    install_plugin(sb, "report.so", REPORTING_PLUGIN, "-DRESULT=0")
    break_db(sb, broken)

    r = rename(sb, "old.example", "new.example")
    assert r.rc == 1 and r.init_calls == [], r
    assert sb.exists(MAILNAMES + "new.example/john")
    assert lines(sb, "control/rcpthosts") == ["new.example", "alias.example"]
    assert "=new.example-john:popuser:110:110:/var/qmail/mailnames/new.example/john:::" in \
        lines(sb, "users/assign")
    assert sb.exists("/var/qmail/plugin-ran") == (broken == HANDLERS_DB)
    if broken == AUTH_DB:
        assert list(handlers(sb)) == [("spam", "john@old.example")]
    else:
        assert "john@new.example" in auth_users(sb)
        assert "Unable to move domain handlers from old.example to new.example" in r.err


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
    assert lines(sb, "control/locals") == ["localhost"]

    # Away from the host name: the machine's own name is kept.
    ok(sb, "--rename-domain", "--old-domain-name=" + HOST, "--new-domain-name=new.example")
    assert lines(sb, "control/rcpthosts") == ["new.example", "alias.example", HOST]
    assert lines(sb, "control/locals") == ["localhost", HOST]

    # Onto it: a hosted domain must not be local, or qmail would hand its
    # mail to system accounts.
    ok(sb, "--rename-domain", "--old-domain-name=new.example", "--new-domain-name=" + HOST)
    assert lines(sb, "control/rcpthosts") == [HOST, "alias.example"]
    assert lines(sb, "control/locals") == ["localhost"]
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
    d, f = os.stat(directory), os.stat(directory / "default")
    return ((directory / "default").read_text(), f.st_uid, f.st_gid, f.st_mode & 0o7777,
            (d.st_uid, d.st_gid, d.st_mode & 0o7777))


def test_domain_alias_commands_carry_the_domain_key(mail_sandbox):
    sb = mail_sandbox
    add_domain(sb)
    # A domain without a key gives its alias none.
    add_domain_alias(sb, "keyless.example", mails="")
    assert os.listdir(sb.path("/etc/domainkeys")) == []

    sb.write("/etc/domainkeys/example.com/default", KEY, mode=0o400)
    copied = (KEY, 0, POPUSER_GID, 0o440, (0, 0, 0o755))
    add_domain_alias(sb, "Alias.Example", mails="")
    assert key_state(sb, "alias.example") == copied

    ok(sb, "--rename-domain-alias", "--domain-name=example.com",
       "--old-domain-alias-name=alias.example", "--new-domain-alias-name=other.example",
       "--set-reject", stdin=session())
    assert key_state(sb, "alias.example") is None
    assert key_state(sb, "other.example") == copied

    ok(sb, "--del-domain-alias", "--domain-name=example.com",
       "--domain-alias-name=other.example", stdin=session())
    assert sorted(os.listdir(sb.path("/etc/domainkeys"))) == ["example.com"]
    assert sb.read("/etc/domainkeys/example.com/default") == KEY
