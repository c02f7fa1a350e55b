"""The command line and the one-shot commands, run as real processes: what each
argument list prints, exits with and stores."""

import os
import re
import shutil
import stat

import pytest

from kiv_config_e2e import (BASE, DATA, PEMRA, SHARED_ETC, TESTAPP, builtin_controller_host, fresh_pemra,
                            read_entry, read_string_entry, run, sandbox_only, state_of, write_string_entry)

pytestmark = sandbox_only

PROGRAM = os.path.basename(TESTAPP)


@pytest.fixture(autouse=True)
def pemra():
    yield from fresh_pemra()


def usage(program=PROGRAM):
    with open(os.path.join(DATA, "config_usage.txt")) as f:
        return f.read() % (program, "Test Application", builtin_controller_host(), 11, 900, 120)


def ext_usage(agent=True):
    with open(os.path.join(DATA, "config_ext_usage.txt")) as f:
        ext = f.read()
    with open(os.path.join(DATA, "config_inst_type_usage.txt")) as f:
        inst = f.read()
    return ext % (inst if agent else "")


# ---- Commands and options that end the process during the parse.

def test_help_and_version():
    for args in (["help"], ["-h"], ["--help"]):
        r = run(args)
        assert (r.returncode, r.stdout, r.stderr) == (0, usage(), ""), args
    for args in (["ext-help"], ["--ext-help"]):
        r = run(args)
        assert (r.returncode, r.stdout) == (0, usage() + ext_usage()), args
    # Outside agent mode the instance-type paragraph is left out.
    r = run(["ext-help"], argv0="/opt/zo/zo-testapp-remote")
    assert r.returncode == 0
    assert r.stdout == usage("zo-testapp-remote") + ext_usage(agent=False)
    for args in (["version"], ["-v"]):
        r = run(args)
        assert r.returncode == 0, args
        first, rest = r.stdout.split("\n", 1)
        assert "Test Application" in first
        assert rest == "version 1.0.0\n\n"
    # Only the first argument is a command word.
    r = run(["-s", "help"])
    assert r.returncode == 1
    assert r.stderr == "Unknown command-line parameter: help\n" + usage()


ERRORS = [
    # argv, the message before the usage text
    (["-P", "0"], "Controller port must be between 1 and 65535 inclusive\n"),
    (["-P", "65536"], "Controller port must be between 1 and 65535 inclusive\n"),
    (["-P"], "Controller port must be between 1 and 65535 inclusive\n"),
    (["-BP", "0"], "Controller port must be between 1 and 65535 inclusive\n"),
    # 2^32 + 1 would be port 1 to a 32-bit reader: both builds refuse it.
    (["-P", "4294967297"], "Controller port must be between 1 and 65535 inclusive\n"),
    (["--comp", "10"], "Compression level must be between 0 and 9 inclusive\n"),
    (["--direct-transport", "1x"], "Direct transport option must be 0 or 1\n"),
    (["--direct-transport", "2"], "Direct transport option must be 0 or 1\n"),
    (["--direct-transport"], "Direct transport option must be 0 or 1\n"),
    (["--key", ""], "Provisioning key must not be blank\n"),
    (["-t", "vmware"], "Unknown host type: vmware\n"),
    (["-l", "Debug"], "Unknown log level: Debug\n"),
    (["-l"], "Unknown log level: \n"),
    (["--inst-type", "vm"], "Unknown instance type: vm\n"),
    (["--cust-uuid", ""], "Customer UUID must not be empty\n"),
    (["--local-log-mb", "abc"], "--local-log-mb requires a numeric value\n"),
    (["--local-log-mb", "4294967296"], "--local-log-mb must be between 0 and 4294967295 inclusive\n"),
    (["--prov-timeout", "-5"], "Provisioning retry timeout must be >= 0\n"),
    (["--prov-timeout", "2147483648"], "Provisioning retry timeout must be at most 2147483647\n"),
    (["-i", "4294967296"], "Instance index must be between 0 and 4294967295 inclusive\n"),
    (["-i", "-1"], "Instance index must be between 0 and 4294967295 inclusive\n"),
    (["--bogus"], "Unknown command-line parameter: --bogus\n"),
    (["-s", "print-config"], "Unknown command-line parameter: print-config\n"),
    (["-s", "--self-update"], "Unknown command-line parameter: --self-update\n"),
    (["configure", "-c"], "Unknown command-line parameter: -c\n"),
]


@pytest.mark.parametrize("args,message", ERRORS, ids=[" ".join(a) or "-" for a, _ in ERRORS])
def test_command_line_errors(args, message):
    r = run(args)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == message + usage()
    assert os.listdir(BASE) == [], "a refused command line stores nothing"


ACCEPTED = [
    # argv, expected state values
    (["-P", "65535"], {"controller_port": "65535", "home_controller_port": "65535"}),
    (["-P", "443", "-BH", "b1", "-BP", "1"], {"controller_port": "443", "backup_controller_host": "b1",
                                               "backup_controller_port": "1"}),
    (["--comp"], {"compression_level": "0"}),             # the empty value reads as 0
    (["--comp", "9"], {"compression_level": "9"}),
    (["--direct-transport", "0"], {"use_direct_transport": "0"}),
    (["--proxy", "1"], {"proxy_url": "(null)"}),            # the environment's proxy
    (["--proxy", "0"], {"proxy_url": ""}),
    (["--proxy"], {"proxy_url": ""}),
    (["--proxy", "2"], {"proxy_url": "2"}),
    (["--proxy", "socks5://p:1080"], {"proxy_url": "socks5://p:1080"}),
    (["-l", "debug"], {"log_level": "6"}),
    (["-l", "d"], {"log_level": "6"}),
    (["-l", "9"], {"log_level": "6"}),
    (["-l", "0"], {"log_level": "1"}),
    (["--log-level", "warning"], {"log_level": "3"}),
    (["-s"], {"log_level": "6", "log_to_stderr": "0"}),
    ([], {"log_level": "4", "log_to_stderr": "1"}),
    (["-t", "amazon_ecs"], {"host_type": "7"}),
    (["--prov-timeout"], {"prov_timeout": "0"}),          # like --no-block
    (["--prov-timeout", "30"], {"prov_timeout": "30"}),
    (["--no-block"], {"prov_timeout": "0"}),
    ([], {"prov_timeout": "-1"}),
    (["--local-log-mb", "12MB"], {"log_file_mbytes": "12"}),
    (["-i", "2"], {"instance_id": "testapp"}),            # agent mode keeps its name
    (["-H"], {"controller_host": builtin_controller_host(), "default_controller_host": "1"}),
    (["-H", "ctl.example", "-P", "8443"], {"controller_host": "ctl.example", "controller_port": "8443",
                                          "default_controller_host": "0"}),
    (["--self-update", "-s"], {"log_level": "6"}),
]


@pytest.mark.parametrize("args,expect", ACCEPTED, ids=[" ".join(a) or "-" for a, _ in ACCEPTED])
def test_accepted_options(args, expect):
    state = state_of(run(args))
    assert {k: state.get(k) for k in expect} == expect


def test_instance_index_of_a_remote_program():
    os.makedirs(PEMRA + "/lib/remote")
    state = state_of(run(["-i", "2"], argv0="/opt/zo/zo-testapp-remote"))
    assert state["mode"] == "3"
    assert state["instance_id"] == "testapp2"
    assert state["controller_url_path"] == "/zocollect/tessel/remote/testapp2"
    state = state_of(run(["-i", "4294967295"], argv0="/opt/zo/zo-testapp-remote"))
    assert state["instance_id"] == "testapp4294967295"


# ---- configure and print-config.

def test_configure_then_print_config():
    key = "K-3f9a-not-for-logs"
    r = run(["configure", "-H", "ctl.example", "-P", "8443", "-BH", "backup.example", "-BP", "9443",
             "--proxy", "http://proxy:3128", "--key", key, "--local-log-mb", "5",
             "--direct-transport", "0", "-t", "standalone", "-l", "d"])
    assert (r.returncode, r.stdout) == (0, "*** configuration settings saved ***\n"), r.stderr
    assert key not in r.stderr
    stored = {name: read_string_entry(name) for name in (
        "controller_host", "controller_port", "backup_controller_host", "backup_controller_port",
        "use_proxy", "debug_log", "use_direct_transport", "host_type")}
    assert stored == {"controller_host": "ctl.example", "controller_port": "8443",
                      "backup_controller_host": "backup.example", "backup_controller_port": "9443",
                      "use_proxy": "http://proxy:3128", "debug_log": "5", "use_direct_transport": "0",
                      "host_type": "standalone"}
    assert read_string_entry("agent_api_key", PEMRA) == key
    assert stat.S_IMODE(os.stat(SHARED_ETC + "/agent_api_key").st_mode) == 0o600
    assert read_entry("home_controller_host") is None

    r = run(["print-config", "--no-https"])
    assert r.returncode == 0, r.stderr
    assert key not in r.stdout and key not in r.stderr, "the key is never shown"
    assert r.stdout == (
        "*** testapp config ***\n"
        "testapp_setting = 42\n"
        "\n*** kiv config ***\n\n"
        "product = tessel\n"
        "mode = agent\n"
        "    api_key = ********\n"
        "    host_uuid = <undefined>\n"
        "    role_inst_uuid = <undefined>\n"
        "    host_type = standalone\n"
        "instance_id = testapp\n"
        "log_level = info\n"
        "log_file_mbytes = 5\n"
        "controller_host = ctl.example\n"
        "controller_port = 8443\n"
        "backup_controller_host = backup.example\n"
        "backup_controller_port = 9443\n"
        "use_direct_transport = false\n"
        "0. base directory = /var/pemra/lib/agent\n"
        "shared directory = /var/pemra\n"
        "compression_level = 0\n"
        "use_http = true\n"
        "controller_url_path = /zocollect/tessel/agent/testapp\n"
        "proxy = http://proxy:3128\n"
        "reg_inst_type = host\n"
        "use_https = false\n"
        "    cust_uuid = 00000000-0000-0000-0000-000000000000\n"
        "\n")


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


# An entry that holds a secret is its owner's alone, its digest too (the SHA-1
# of a short password gives it away); every other entry keeps the usual mode.
STORED_MODES = [
    # configure's options, the entry's directory and name, the mode of both files
    (["--key", "K-71c0-modes"], PEMRA, "agent_api_key", 0o600),
    (["--proxy", "http://pxuser:pw-5e1d@127.0.0.1:3128"], BASE, "use_proxy", 0o600),
    (["--proxy", "pxuser:pw-5e1d@127.0.0.1:3128"], BASE, "use_proxy", 0o600),      # no scheme
    (["--proxy", "http://pxuser@127.0.0.1:3128"], BASE, "use_proxy", 0o600),       # a user alone
    (["--proxy", "http://127.0.0.1:3128"], BASE, "use_proxy", 0o644),              # nothing secret
    (["-H", "ctl.example"], BASE, "controller_host", 0o644),
]


@pytest.mark.parametrize("args, directory, name, mode", STORED_MODES)
def test_configure_stores_each_secret_for_its_owner_alone(umask_022, args, directory, name, mode):
    # Over an entry of the same name that an older version left readable by all.
    write_string_entry(name, "old-value-1", directory)
    for f in (name, name + ".sha1"):
        os.chmod(os.path.join(directory, "etc", f), 0o644)
    r = run(["configure"] + args)
    assert r.returncode == 0, r.stderr
    assert read_entry(name, directory) is not None
    for f in (name, name + ".sha1"):
        assert mode_of(os.path.join(directory, "etc", f)) == mode, f


LOADED_MODES = [
    # the entry an older version wrote readable by all, its mode after a start
    (PEMRA, "agent_api_key", "K-2b7e-loaded", 0o600),
    (BASE, "use_proxy", "http://pxuser:pw-90af@127.0.0.1:3128", 0o600),
    (BASE, "use_proxy", "http://127.0.0.1:3128", 0o644),
    (BASE, "controller_host", "ctl.example", 0o644),
]


@pytest.mark.parametrize("directory, name, value, mode", LOADED_MODES)
def test_a_secret_stored_readable_by_all_is_narrowed_when_loaded(umask_022, directory, name, value, mode):
    write_string_entry(name, value, directory)
    paths = [os.path.join(directory, "etc", f) for f in (name, name + ".sha1")]
    for path in paths:
        os.chmod(path, 0o644)
    state = state_of(run(["--no-https"]))
    assert read_string_entry(name, directory) == value, "the entry was loaded, not dropped"
    if name == "use_proxy":
        assert state["proxy_url"] == value
    if name == "agent_api_key":
        assert state["api_key_set"] == "1"
    for path in paths:
        assert mode_of(path) == mode, path


@pytest.mark.parametrize("proxy, shown", [
    ("pxuser:SECRETPW@127.0.0.1:3128", "********@127.0.0.1:3128"),          # no scheme
    ("http://pxuser:SECRETPW@proxy:3128/", "http://********@proxy:3128/"),
    ("http://pxuser@proxy:3128", "http://********@proxy:3128"),              # a user alone
    ("socks5://p:1080", "socks5://p:1080"),
])
def test_print_config_masks_the_proxy_credentials(proxy, shown):
    r = run(["print-config", "--no-https", "--proxy", proxy])
    assert r.returncode == 0, r.stderr
    assert "proxy = %s\n" % shown in r.stdout
    assert "SECRETPW" not in r.stdout + r.stderr and "pxuser" not in r.stdout


@pytest.mark.parametrize("options, level", [
    ([], "info"),
    (["-s"], "debug"),                  # an instance's run logs at debug
    (["-d"], "debug"),                  # and so does a daemon's
    (["-s", "-l", "t"], "trace"),       # unless the level is given
])
def test_print_config_shows_the_level_the_options_make_and_logs_at_its_own(options, level):
    r = run(["print-config", "--no-https", "--no-https-verify-server"] + options)
    assert r.returncode == 0, r.stderr
    assert "log_level = %s\n" % level in r.stdout, r.stdout
    # The command's own records go to the one who ran it, at the one-shot
    # level (info), not at the level it shows.
    assert "KIV00019W" in r.stderr
    if level != "trace":
        assert not re.search(r"KIV\d{5}[TD] ", r.stderr), r.stderr


def test_print_config_with_https_and_defaults():
    r = run(["-c", "--cust-uuid", "abc", "-l", "t"])
    assert r.returncode == 0, r.stderr
    body = r.stdout.split("*** kiv config ***\n\n", 1)[1]
    assert body == (
        "product = tessel\n"
        "mode = agent\n"
        "    api_key = <undefined>\n"
        "    host_uuid = <undefined>\n"
        "    role_inst_uuid = <undefined>\n"
        "    host_type = unknown\n"
        "instance_id = testapp\n"
        "log_level = trace\n"
        "log_file_mbytes = 0\n"
        "controller_host = %s\n"
        "controller_port = (protocol default)\n"
        "use_direct_transport = true\n"
        "0. base directory = /var/pemra/lib/agent\n"
        "shared directory = /var/pemra\n"
        "compression_level = 0\n"
        "use_http = true\n"
        "controller_url_path = /zocollect/tessel/agent/testapp\n"
        "proxy = (none)\n"
        "reg_inst_type = host\n"
        "use_https = true\n"
        "    host_key_path = /var/pemra/etc/host_key.pem\n"
        "    host_cert_path = /var/pemra/etc/host_crt.pem\n"
        "    https_verify_server = true\n"
        "        ca_cert_path = /var/pemra/lib/agent/etc/ca_crt.pem\n"
        "\n") % builtin_controller_host()
    # The customer UUID (upper-cased) shows only without HTTPS.
    r = run(["print-config", "--cust-uuid", "abc", "--no-https", "--no-https-verify-server"])
    assert "    cust_uuid = ABC\n" in r.stdout


def test_configure_keeps_what_was_not_given():
    assert run(["configure", "-H", "h1", "--proxy", "1"]).returncode == 0
    assert run(["configure", "-BH", "b2"]).returncode == 0
    assert read_string_entry("controller_host") == "h1"
    assert read_string_entry("backup_controller_host") == "b2"
    assert read_string_entry("use_proxy") == "1"
    assert read_entry("controller_port") is None, "no port was ever given"
    # Defaults are stored too.
    assert read_string_entry("debug_log") == "0"
    assert read_string_entry("use_direct_transport") == "1"
    assert read_string_entry("host_type") == "unknown"


def test_configure_stores_a_home_controller_learned_by_redirect():
    write_string_entry("home_controller_host", "r1.example")
    write_string_entry("home_controller_port", "4443")
    write_string_entry("controller_host", "old.example")
    assert run(["configure"]).returncode == 0
    assert read_string_entry("controller_host") == "r1.example"
    assert read_string_entry("controller_port") == "4443"
    assert read_entry("home_controller_host") is None
    assert read_entry("home_controller_port") is None


def test_configure_reports_a_failed_store():
    os.makedirs(BASE + "/etc/use_proxy/blocker")
    r = run(["configure", "-H", "h1"])
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.endswith("Error while saving configuration settings\n")
    assert read_string_entry("controller_host") == "h1", "what was stored stays"


def test_provisioning_commands_are_there():
    # (their behaviour: test_provision.py)
    r = run(["print-prov-meta"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("X-Pemra-Inst-Type: host\n")
    assert "not available in this build" not in r.stderr


def test_validate_without_credentials_asks_nobody():
    r = run(["validate", "--key", "some-key"])
    assert r.returncode == 1
    assert r.stdout == "Provided api_key does not match provisioned one. \n"
    assert "some-key" not in r.stderr


# ---- Controller choice and stored entries at start-up.

CONTROLLERS = [
    # entries, argv, expected (host, port, default flag, backup host, backup port)
    ({}, [], ("BUILTIN", "0", "1", "(null)", "0")),
    ({"controller_host": "h2"}, [], ("h2", "0", "0", "(null)", "0")),
    ({"home_controller_host": "h1", "controller_host": "h2"}, [], ("h1", "0", "0", "(null)", "0")),
    ({"controller_host": "h2", "controller_port": "70000"}, [], ("h2", "4464", "0", "(null)", "0")),
    ({"home_controller_port": "1234", "controller_port": "99"}, ["-H", "h3"], ("h3", "1234", "0", "(null)", "0")),
    ({"controller_port": "99"}, ["-H", "h3"], ("h3", "99", "0", "(null)", "0")),
    ({}, ["-H", "BUILTIN"], ("BUILTIN", "0", "0", "(null)", "0")),
    ({"backup_controller_port": "7000"}, [], ("BUILTIN", "0", "1", "(null)", "7000")),
    ({"backup_controller_host": "b1", "backup_controller_port": "8"}, ["-BH", "b2"], ("BUILTIN", "0", "1", "b2", "8")),
]


@pytest.mark.parametrize("entries,args,expect", CONTROLLERS)
def test_controller_choice(entries, args, expect):
    builtin = builtin_controller_host()
    for name, value in entries.items():
        write_string_entry(name, value)
    args = [builtin if a == "BUILTIN" else a for a in args]
    state = state_of(run(args))
    got = (state["controller_host"], state["controller_port"], state["default_controller_host"],
           state["backup_controller_host"], state["backup_controller_port"])
    assert got == tuple(builtin if e == "BUILTIN" else e for e in expect)
    assert state["home_controller_host"] == state["controller_host"]


def test_stored_options_yield_to_the_command_line():
    write_string_entry("use_proxy", "http://stored:1")
    write_string_entry("host_type", "ms_azure")
    write_string_entry("debug_log", "7")
    write_string_entry("use_direct_transport", "0")
    state = state_of(run([]))
    assert (state["proxy_url"], state["host_type"], state["log_file_mbytes"], state["use_direct_transport"]) == \
        ("http://stored:1", "6", "7", "0")
    r = run(["--proxy", "0", "-t", "amazon_ec2", "--local-log-mb", "2", "--direct-transport", "1", "-l", "t"])
    state = state_of(r)
    assert (state["proxy_url"], state["host_type"], state["log_file_mbytes"], state["use_direct_transport"]) == \
        ("", "2", "2", "1")
    for what in ("proxy_url", "host_type", "log_config.log_file_mbytes", "use_direct_transport"):
        assert "KIV00102T" in r.stderr and "Ignoring stored %s due to command line override" % what in r.stderr


def test_unregistered_agent_drops_its_stored_library_and_transport_configuration():
    import kivpb
    config = kivpb.kiv_control_proto.config_input()
    config.config.log_level = 5
    config.config.log_mode = 1
    config.config.compress_level = 6
    config.config_version = "v9"
    from kiv_config_e2e import write_entry
    write_entry("testapp.kiv.conf", config.SerializeToString())
    write_entry("transport.conf", b"\x12\x02v1")
    r = run([])
    state = state_of(r)
    assert "KIV00109I" in r.stderr and "Agent is not registered, ignoring stored KIV config" in r.stderr
    assert (state["kiv_config_loaded"], state["kiv_config_version"], state["log_level"]) == ("0", "(null)", "4")
    assert read_entry("testapp.kiv.conf") is None
    assert read_entry("transport.conf") is None

    # Registered (here without HTTPS, so no certificate is needed): applied.
    write_entry("testapp.kiv.conf", config.SerializeToString())
    write_string_entry("host_uuid", "11111111-2222-3333-4444-555555555555")
    state = state_of(run(["--no-https"]))
    assert (state["kiv_config_loaded"], state["kiv_config_version"], state["log_level"],
            state["compression_level"], state["registered"]) == ("1", "v9", "5", "6", "1")


def test_program_started_by_a_bare_name_uses_its_own_directory(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    shutil.copy(TESTAPP, bindir / "zo-testapp")
    (bindir / "zo-pdl-agent").write_text("")       # installed by the pdl installer
    for product in ("gxl", "pdl"):
        os.makedirs(PEMRA + "/lib/%s-agent" % product)
    env = {"PATH": str(bindir) + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
    r = run([], argv0="zo-testapp", env=env, program="zo-testapp")
    state = state_of(r)
    assert [state.get("base_dir_%d" % i) for i in range(4)] == \
        [BASE, PEMRA + "/lib/pdl-agent", PEMRA + "/lib/gxl-agent", None]
    assert state["log_file"] == str(bindir) + "//testapp.log"
    assert (bindir / "testapp.log").exists()
    assert not os.path.exists("/testapp.log")


def test_failed_start_up_checks():
    shutil.rmtree(BASE)
    r = run([])
    assert r.returncode == 1
    assert "KIV00110E" in r.stderr and "--root-dir" in r.stderr
    os.makedirs(BASE)
    r = run([], env={"KIV_TESTAPP_SERVICE": ""})
    assert r.returncode == 1
    assert "KIV00115E" in r.stderr and "Controller service not specified in context" in r.stderr
