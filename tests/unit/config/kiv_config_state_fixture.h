#pragma once
// A configuration state set directly, as the client's start-up would leave it
// for a program "testapp" 1.0.0 of product "tessel" in agent mode, in the
// directories of KivConfigFilesTest: for the tests of the layers below the
// client, which never run its start-up.
#include <cstring>
#include <string>

#include "../config/kiv_config_files.h"
#include "../proto/kiv_control_proto.piqi.pb.h"
#include "jov_config_entry.h"
#include "kiv_alloc.h"
#include "kiv_config.h"
#include "kiv_crypt.h"

class KivConfigStateTest : public KivConfigFilesTest {
protected:
    std::string instance_id = "testapp";

    // The state with the controller at host:port, over HTTPS (verified, with
    // the host's client certificate) unless `https` is false. Its borrowed
    // texts point into this fixture, which outlives it in every test.
    kiv_config_state *configure(const std::string &host, uint16_t port, bool https = true)
    {
        kiv_config_reset_state();
        kiv_config_state *st = kiv_config_get_state();
        st->title = "Test Application";
        st->version = "1.0.0";
        st->product = "tessel";
        st->url_service = "zocollect";
        st->url_segment = "";
        kiv_config_set_mode(KIV_MODE_AGENT);
        memcpy(st->reg_id_hash, kiv_config_empty_sha1, sizeof st->reg_id_hash);
        st->use_http = 1;
        st->use_https = https;
        st->https_verify_server = 1;
        st->proxy_url = kiv_strdup("");
        st->prov_timeout = -1;
        st->use_direct_transport = 1;
        st->instance_id = kiv_strdup(instance_id.c_str());
        st->cust_uuid = KIV_CONFIG_NULL_UUID;
        st->controller_url_path = kiv_config_make_url_path(st->url_service, NULL, NULL);

        base_ = base();
        shared_ = shared();
        st->base_dirs[0] = kiv_strdup(base_.c_str());
        st->shared_dir = shared_.c_str();
        st->shared_dir2 = "";
        const char *dirs[] = {base_.c_str(), nullptr};
        jov_config_set_dirs(dirs, shared_.c_str());
        st->ca_cert_path = jov_config_entry_path("ca_crt.pem");
        st->host_cert_path = jov_config_shared_entry_path("host_crt.pem");
        st->host_key_path = jov_config_shared_entry_path("host_key.pem");
        kiv_crypt_set_host_files(st->host_cert_path, st->host_key_path);

        st->home_controller_host = kiv_strdup(host.c_str());
        st->controller_host = kiv_strdup(host.c_str());
        st->home_controller_port = port;
        st->controller_port = port;
        st->default_controller_host = host == kiv_config_builtin_controller_host();
        return st;
    }

    // The built-in controller, as a program without controller settings has it.
    kiv_config_state *configure() { return configure(kiv_config_builtin_controller_host(), 0); }

private:
    std::string base_, shared_;
};
