/*
 * Carries a run from the data centre's address to the cloud storage checks, with the RunState as
 * the record that the steps read and fill. The data centre's address gives an API client, signed
 * in by registration token or by login and password, and that client gives the server list. The
 * list is tested for reachability before a certificate is sought, so a network failure ends the
 * run first. The certificate mode then decides whether the run stops there or goes on to one
 * storage server. Failing steps throw, and a stop request is looked at between the larger ones.
 */
#include "tool/cloud_steps.h"

#include "cloud/account_errors.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "core/thread/stop_request.h"
#include "logging/logging.h"
#include "tool/cloud_storage_checks.h"
#include "tool/credential_prompt.h"
#include "tool/interrupt.h"
#include "tool/local_certificate.h"
#include "tool/outcome.h"
#include "tool/reachability.h"
#include "tool/registration_certificate.h"
#include "tool/server_list.h"
#include "tool/troubleshoot.h"

namespace Tool {

namespace {

// Walks from the outermost record down through its reasons, so a code is found however many
// records were wrapped around it. The walk ends at the first success record.
bool ChainHolds(const Common::Error& error, uint32_t code) {
    for (Common::Error record = error; !record.IsSuccess(); record = record.GetReason())
        if (record.GetCode() == code) return true;
    return false;
}

// The destructor wipes the password on every way out of the scope that holds it, an exception
// included.
struct CredentialsHolder {
    Http::Credentials Credentials;
    ~CredentialsHolder() { WipeSecret(Credentials.Password); }
};

} // namespace

const char kAutoWithSecondFactorText[] =
    "Certificate mode 'auto' gets a certificate with the login and password alone, which the account "
    "server refuses for an account with two-factor verification: give a registration token with -t "
    "(then no password or code is asked), or a certificate with -c=local or -c=<file>.";

int RunCloudChecks(RunState& state) {
    const Http::ServerAddress restEndpoint = MakeRestEndpoint(state.Rest);
    const std::string dataCenter =
        GetDataCenter(restEndpoint, state.Login, state.CaBundlePath, state.Proxy, state.Names);
    Common::ThrowIfStopRequested(TRACE_LOCATION);
    const Http::ServerAddress dcEndpoint(dataCenter, 443);
    Logging::Print(LOG_LOCATION, 2, "DC: %s",
                   Common::PrintableText(dataCenter, Common::kWholePeerText).c_str());

    std::shared_ptr<Nimbra::NimbraApi> api;
    Http::Token token;
    CredentialsHolder holder;
    Http::Credentials& credentials = holder.Credentials;
    // A registration token goes before login and password: `credentials` then stays empty. Two
    // clients are needed, since the first one fetches the token with which the second is made.
    if (!state.Token.empty()) {
        api = MakeNimbraApi(dcEndpoint, state.CaBundlePath, state.Proxy, state.Names);
        token = api->GetJWTTokenFromRegToken(Common::UnicodeToUtf8(state.Token));
        api = MakeNimbraApiWithToken(dcEndpoint, token, state.CaBundlePath, state.Proxy, state.Names);
    } else {
        credentials.User = Common::Utf8ToUnicode(state.Login);
        credentials.Password = state.Password;
        api = MakeNimbraApiWithCredentials(dcEndpoint, credentials, state.CaBundlePath, state.Proxy,
                                           state.Names);
        // With a second factor the client made from the credentials is replaced by one made
        // without them. That one sends the code together with the credentials, and is then asked
        // for the server list.
        if (api->Is2FAEnabled()) {
            Logging::Print(LOG_LOCATION, 2, "2FA is enabled.");
            Common::WString code = Ask2FaCode();
            api = MakeNimbraApi(dcEndpoint, state.CaBundlePath, state.Proxy, state.Names);
            std::string narrowCode = Common::UnicodeToUtf8(code);
            WipeSecret(code);
            try {
                api->SendTOTP(narrowCode, credentials);
            } catch (...) {
                // The narrow copy of the code is wiped on failure too, before the error goes on;
                // the wide one went right after its conversion.
                WipeSecret(narrowCode);
                throw;
            }
            WipeSecret(narrowCode);
            // Kept for later: it turns the default certificate mode into 'local' and decides
            // whether a refused 'auto' gets its explanation.
            state.SecondFactor = true;
        }
    }

    Common::ThrowIfStopRequested(TRACE_LOCATION);
    state.Servers = GetStorageServers(api);
    state.Servers.push_back(WebEntry(state.Rest));
    // The data centre is not asked again: its client goes, and with it the connection it kept
    // open, which a firewall's limit of connections at once from this machine would count against
    // the checks and the requests after them.
    api.reset();

    CheckConnectionToServersusingSystemStore(state.Servers, Http::Credentials{}, state.Proxy, state.Names);

    ReachabilityResults results;
    const Common::Error reachability = CheckConnectionToStorageServers(
        state.Servers, state.Proxy, *state.Names, results, Common::RunBounds(Platform::Deadline::Never()));
    // The advice is printed before the throw below, so that it is shown when the reachability
    // check failed as well.
    for (const std::string& box : FailedAddressAdvice(results)) PrintTroubleShoot(box);
    if (!reachability.IsSuccess()) throw reachability;

    Common::ThrowIfStopRequested(TRACE_LOCATION);
    Common::WString mode = state.CertificateMode;
    if (mode.empty()) {
        if (state.SecondFactor) {
            Logging::Print(LOG_LOCATION, 1,
                           "Certificate is not specified, so using 'local' value for certificate");
            mode = u"local";
        } else {
            Logging::Print(LOG_LOCATION, 1,
                           "Certificate is not specified, so using 'auto' value for certificate");
            mode = u"auto";
        }
    }
    if (mode == u"none") {
        Logging::Print(LOG_LOCATION, 3, "Certificate checks are skipped");
        return kExitOk;
    }
    std::unique_ptr<Network::CertificateObject> certificate;
    if (mode == u"auto") {
        try {
            // One of the two sign-in values is empty here: the credentials after a registration
            // token, the token after a login.
            certificate = GetCertificateObject(state.Rest, credentials, token, state.Proxy, state.Names);
        } catch (const Common::Error& error) {
            // The account server gives a certificate for the login and password alone, which it
            // refuses when the account has a second factor, however right the password was.
            if (state.SecondFactor && ChainHolds(error, Backup::Online::Errors::kBadCredentials))
                Logging::Print(LOG_LOCATION, 4, "%s", kAutoWithSecondFactorText);
            throw;
        }
    } else {
        // Every mode other than 'none' and 'auto' ends up here with its text unchanged, be it
        // 'local' or a file.
        certificate = GetCertificateObjectLocal(mode);
    }
    if (certificate == nullptr) return kExitOk;

    // Takes the first storage entry that has a port: of two storage entries with the ports 0 and
    // 443, the second is used. An empty host after the loop means that none was found.
    ServerEntry storage;
    for (const ServerEntry& server : state.Servers) {
        if (KindOf(server) == ServerKind::Storage && server.Port != 0) {
            storage = server;
            break;
        }
    }
    if (storage.Host.empty()) {
        Logging::Print(
            LOG_LOCATION, 4,
            "Failed to find any registered storage server for this account. Check management console for "
            "Locations settings.\r\n");
    } else {
        CertificateBasedChecks(std::move(certificate), storage, state.Proxy, state.Names);
    }
    Logging::Print(LOG_LOCATION, 2, "Exiting.");
    return kExitOk;
}

} // namespace Tool
