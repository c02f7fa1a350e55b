"""The updater's "install_component" end to end: zo-updater, started as the
master starts it, installs what the test controller describes, with the files
on download peers (HTTP and HTTPS) or in the controller's own update area, and
stand-in package commands that note every run in a marker file.

Stories: a package is downloaded, installed in its directory, stopped and
started, and a second ask finds it present; an unusable source and one with
wrong bytes are passed over for the next; a source that redirects is followed
to https (the digest checked on what the target serves) and refused to http; whatever goes wrong with the only
source (404, 500, wrong bytes, a body cut short with or without its length)
leaves no file and runs no command; an executable component lands as the
.updated program only with its digest; a kill in the middle leaves a .tmp file
and the next ask works; names with a NUL byte are refused; a file named like
another's temporary file, a hard link planted at a temporary name and a linked
package directory change nothing outside the package directory."""

import base64
import os
import stat

import pytest

from controller import Request
from http_peer import HttpPeer
from test_main_tls import builtin_host_on_loopback  # noqa: F401 (a fixture)
from updater_e2e import (PackageTools, ask, cls, command, component_file, ctl, host, install_body,  # noqa: F401
                         install_programs, pki, program_script, source, status_of, wait_for_partial)

MAIN = bytes(range(256)) * 40          # 10 KiB: large enough to be cut
CONF = b"setting = 1\n" * 50


def b64(data):
    return base64.b64encode(data).decode()


@pytest.fixture
def peer():
    with HttpPeer() as p:
        yield p


@pytest.fixture
def tls_peer(pki):
    with HttpPeer(tls=pki.server_context(require_client_cert=False)) as p:
        yield p


@pytest.fixture
def tools(tmp_path):
    return PackageTools(tmp_path / "tools")


def package(tools, files, version="2.0", installs=None, **kw):
    main, *other = files
    return install_body("pkg", version, main, other,
                        versions=[command(tools.line("version"))],
                        installs=installs if installs is not None else [command(tools.line("install", version))],
                        stops=[command(tools.line("stop"))], starts=[command(tools.line("start"))], **kw)


def test_a_package_is_installed_and_then_present(ctl, host, peer, tls_peer, tools):
    peer.script({"match": "/pkg.deb", "body_b64": b64(MAIN)})
    tls_peer.script({"match": "/pkg.conf", "body_b64": b64(CONF)})
    files = [component_file("pkg.deb", MAIN, [source("/pkg.deb", peer.port)]),
             component_file("pkg.conf", CONF, [source("/pkg.conf", tls_peer.port, schema=2)])]
    h = host()
    h.start(ctl.port)

    ex = ask(ctl, h, "install_component", package(tools, files))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    pkgdir = h.updates / "pkg"
    assert (pkgdir / "pkg.deb").read_bytes() == MAIN
    assert (pkgdir / "pkg.conf").read_bytes() == CONF
    assert h.files(pkgdir) == ["pkg.conf", "pkg.deb"]
    for name in ("pkg.deb", "pkg.conf"):
        assert stat.S_IMODE((pkgdir / name).stat().st_mode) == 0o755
    # Not installed before and after the download, then installed in the
    # package directory, stopped and started.
    marks = tools.marks()
    assert [m.split(" ")[0] for m in marks] == ["version", "version", "install", "stop", "start"]
    assert marks[2] == "install %s 2.0" % pkgdir
    assert "ORQ00007T [is_component_present] Component pkg is not installed" in h.log()

    # Now the version command reports 2.0: nothing is fetched or run again.
    ex = ask(ctl, h, "install_component", package(tools, files))
    assert status_of(ex) == (200, None)
    assert [m.split(" ")[0] for m in tools.marks()[len(marks):]] == ["version"]
    assert len(peer.records) == 1 and len(tls_peer.records) == 1


def test_unusable_and_wrong_sources_are_passed_over(ctl, host, peer, tools):
    peer.script({"match": "/wrong", "body_b64": b64(MAIN[::-1])}, {"match": "/right", "body_b64": b64(MAIN)})
    # A scheme the updater does not know is kept by the parser as an unknown
    # field: the source is skipped, not taken for plain HTTP.
    unknown = cls("transport.uri")()
    unknown.MergeFromString(b"\x08\x03" + source("/unknown", peer.port).SerializeToString())
    files = [component_file("pkg.deb", MAIN, [unknown, source("/wrong", peer.port), source("/right", peer.port)])]
    h = host()
    h.start(ctl.port)
    ex = ask(ctl, h, "install_component", package(tools, files))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    assert [r["path"] for r in peer.records] == ["/wrong", "/right"]
    assert (h.updates / "pkg" / "pkg.deb").read_bytes() == MAIN
    log = h.log()
    assert "ORQ00009W [download_file] Unknown download protocol 3 for file 'pkg.deb' source 0" in log
    assert "KIV00811E [kiv_http_download] Unable to download /wrong: hash mismatch" in log
    assert ("ORQ00011T [download_file] Successfully downloaded 'pkg.deb' from source 2 "
            "'http://127.0.0.1:%d/right'" % peer.port) in log


# A source over https that redirects (the updater's controller is the built-in
# one, so its sessions follow redirects): where to, what the target serves,
# and whether the file lands. The redirect has a body of its own, which must
# never become part of the file.
REDIRECTS = [
    ("to https, the same scheme", "https", MAIN, True),
    ("to https, wrong bytes there", "https", MAIN[::-1], False),
    ("to http, another scheme", "http", MAIN, False),
]


@pytest.mark.parametrize("label,scheme,served,lands", REDIRECTS, ids=[r[0] for r in REDIRECTS])
def test_a_source_that_redirects_is_followed_within_its_scheme(ctl, host, peer, tls_peer, tools, pki,
                                                             builtin_host_on_loopback, label, scheme,
                                                             served, lands):
    with HttpPeer(tls=pki.server_context(require_client_cert=False)) as https_target:
        target = https_target if scheme == "https" else peer
        target.script({"match": "/final/pkg.deb", "body_b64": b64(served)})
        tls_peer.script({"status": 302, "headers": [["Location", target.url("/final/pkg.deb")]],
                         "body": "moved elsewhere"})
        files = [component_file("pkg.deb", MAIN, [source("/pkg.deb", tls_peer.port, schema=2)])]
        h = host()
        h.start(ctl.port, builtin=True)
        ex = ask(ctl, h, "install_component", package(tools, files))
        log = h.log()
        assert [r["path"] for r in tls_peer.records] == ["/pkg.deb"]
        if lands:
            assert status_of(ex) == (200, None), log[-4000:]
            assert (h.updates / "pkg" / "pkg.deb").read_bytes() == MAIN
            assert [r["path"] for r in target.records] == ["/final/pkg.deb"]
            assert "KIV00361T [kiv_socket_send_request] Following (302) redirect" in log
            return
        assert status_of(ex) == (500, "ORQ00012 Unable to download file pkg.deb"), log[-4000:]
        assert h.files(h.updates / "pkg") == []
        assert {m.split(" ")[0] for m in tools.marks()} == {"version"}
        if scheme == "https":
            assert [r["path"] for r in target.records] == ["/final/pkg.deb"]
            assert "KIV00811E [kiv_http_download] Unable to download /pkg.deb: hash mismatch" in log
        else:
            assert target.records == []
            assert ("KIV00360E [kiv_socket_send_request] Redirect response 302 refused: its Location is "
                    "http on an https session") in log


# What the only source answers; every row fails the file, leaves nothing in
# the package directory and runs no install command.
FAILURES = [
    ("404", {"status": 404, "body": "missing"}),
    ("500", {"status": 500, "body": "broken"}),
    ("wrong bytes", {"body_b64": b64(MAIN[:-1] + b"?")}),
    ("cut short of its Content-Length", {"body_b64": b64(MAIN), "close_after": 3000}),
    ("chunked and cut", {"body_b64": b64(MAIN), "chunked": True, "chunks": [1000], "close_after": 3000}),
    ("no length, cut by a close", {"body_b64": b64(MAIN), "no_length": True, "close_after": 3000}),
]


def test_a_file_that_does_not_arrive_whole_installs_nothing(ctl, host, peer, tools):
    files = [component_file("pkg.deb", MAIN, [source("/pkg.deb", peer.port)])]
    h = host()
    h.start(ctl.port)
    for label, reply in FAILURES:
        peer.script(reply)
        ex = ask(ctl, h, "install_component", package(tools, files))
        assert status_of(ex) == (500, "ORQ00012 Unable to download file pkg.deb"), label
        assert ex.health.status == 2, label
        assert h.files(h.updates / "pkg") == [], label
    assert len(peer.records) == len(FAILURES)
    assert {m.split(" ")[0] for m in tools.marks()} == {"version"}


def test_an_executable_component_lands_as_the_updated_program(ctl, host):
    new = program_script("5.0") + b"#" * 4000 + b"\n"
    h = host()
    install_programs(h.root, {"zo-odr": "4.0"})
    ctl.downloads.script({"match": "/files/zo-odr", "body_b64": b64(new)},
                         {"match": "/files/zo-odr", "body_b64": b64(new)})

    def executable(version, data):
        # No host: the file comes from the controller's connection.
        return install_body("odr", version, component_file("zo-odr", data, [source("/files/zo-odr")]), type_=1)

    h.start(ctl.port)
    # A digest that the bytes do not have: nothing lands.
    ex = ask(ctl, h, "install_component", executable("5.0", new + b"x"))
    assert status_of(ex) == (500, "ORQ00012 Unable to download file zo-odr")
    assert h.files(h.bin).count("zo-odr.updated") == 0
    ex = ask(ctl, h, "install_component", executable("5.0", new))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    updated = h.bin / "zo-odr.updated"
    assert updated.read_bytes() == new
    assert stat.S_IMODE(updated.stat().st_mode) == 0o755
    # Strict by default: the same version is present, so nothing is fetched.
    ex = ask(ctl, h, "install_component", executable("5.0", new))
    assert status_of(ex) == (200, None)
    assert len(ctl.downloads.records) == 2


def test_killed_in_the_middle_the_next_ask_installs(ctl, host, peer, tools):
    files = [component_file("pkg.deb", MAIN, [source("/pkg.deb", peer.port)])]
    peer.script({"body_b64": b64(MAIN), "chunks": [2000], "chunk_delay_ms": 600000})
    h = host()
    h.start(ctl.port)
    ctl.script(Request("install_component", package(tools, files)))
    tmp = h.updates / "pkg" / ".pkg.deb.tmp"
    wait_for_partial(tmp, h)
    h.kill()
    assert h.files(h.updates / "pkg") == [".pkg.deb.tmp"]

    peer.clear()
    peer.script({"body_b64": b64(MAIN)})
    ctl.clear_script()
    h.start(ctl.port)
    ex = ask(ctl, h, "install_component", package(tools, files))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    assert h.files(h.updates / "pkg") == ["pkg.deb"]
    assert [m.split(" ")[0] for m in tools.marks()][-3:] == ["install", "stop", "start"]


# ---------------------------------------------------------------------------
# Names and links

def test_names_with_a_nul_byte_are_refused_whole(ctl, host, peer, tools):
    # Each row: the component, its main file and another file; the reply. The
    # text before the NUL is a good name every time.
    rows = [
        ("pkg\0x", "pkg.deb", "pkg.conf", "ORQ00031 Unsafe component name 'pkg?x'"),
        ("pkg", "pkg.deb\0x", "pkg.conf", "ORQ00032 Unsafe file name 'pkg.deb?x' in component pkg"),
        ("pkg", "pkg.deb", "pkg.conf\0", "ORQ00032 Unsafe file name 'pkg.conf?' in component pkg"),
    ]
    h = host()
    h.start(ctl.port)
    for name, main, other, reply in rows:
        body = package(tools, [component_file(main, MAIN, [source("/pkg.deb", peer.port)]),
                               component_file(other, CONF, [source("/pkg.conf", peer.port)])])
        body.info.name = name
        ex = ask(ctl, h, "install_component", body)
        assert status_of(ex) == (500, reply), repr(name)
    assert peer.records == []
    assert tools.marks() == []
    assert h.files(h.updates) == []


def test_a_file_named_like_another_files_temporary_file_is_kept(ctl, host, peer, tools):
    other = b"the other file\n"
    peer.script({"match": "/a.tmp", "body_b64": b64(MAIN)}, {"match": "/a", "body_b64": b64(other)})
    files = [component_file("a.tmp", MAIN, [source("/a.tmp", peer.port)]),
             component_file("a", other, [source("/a", peer.port)])]
    h = host()
    h.start(ctl.port)
    ex = ask(ctl, h, "install_component", package(tools, files))
    assert status_of(ex) == (200, None), h.log()[-4000:]
    assert h.files(h.updates / "pkg") == ["a", "a.tmp"]
    assert (h.updates / "pkg" / "a.tmp").read_bytes() == MAIN
    assert (h.updates / "pkg" / "a").read_bytes() == other


def test_a_planted_hard_link_is_never_written_through(ctl, host, peer, tools, tmp_path):
    # A file elsewhere, hard-linked at the names a download of pkg.deb could
    # write through: "pkg.deb.tmp" and ".pkg.deb.tmp".
    outside = tmp_path / "outside"
    outside.write_bytes(b"not the updater's\n")
    outside.chmod(0o600)
    h = host()
    pkgdir = h.updates / "pkg"
    pkgdir.mkdir(parents=True)
    h.start(ctl.port)
    # Wrong bytes first (the download fails), then the right ones.
    for label, data, want in (("wrong digest", MAIN[::-1], 500), ("good digest", MAIN, 200)):
        for name in ("pkg.deb.tmp", ".pkg.deb.tmp"):
            if not (pkgdir / name).exists():
                os.link(outside, pkgdir / name)
        peer.clear()
        peer.script({"match": "/pkg.deb", "body_b64": b64(data)})
        files = [component_file("pkg.deb", MAIN, [source("/pkg.deb", peer.port)])]
        ex = ask(ctl, h, "install_component", package(tools, files))
        assert status_of(ex)[0] == want, (label, h.log()[-4000:])
        assert outside.read_bytes() == b"not the updater's\n", label
        assert stat.S_IMODE(outside.stat().st_mode) == 0o600, label
    installed = pkgdir / "pkg.deb"
    assert installed.read_bytes() == MAIN
    assert installed.stat().st_nlink == 1
    assert installed.stat().st_ino != outside.stat().st_ino
    assert stat.S_IMODE(installed.stat().st_mode) == 0o755


def test_a_linked_package_directory_is_not_entered(ctl, host, peer, tools, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    h = host()
    h.updates.mkdir(parents=True)
    os.symlink(outside, h.updates / "pkg")
    peer.script({"match": "/pkg.deb", "body_b64": b64(MAIN)})
    files = [component_file("pkg.deb", MAIN, [source("/pkg.deb", peer.port)])]
    h.start(ctl.port)
    ex = ask(ctl, h, "install_component", package(tools, files))
    assert status_of(ex) == (500, "ORQ00012 Unable to download file pkg.deb")
    assert os.listdir(outside) == []
    assert {m.split(" ")[0] for m in tools.marks()} == {"version"}
