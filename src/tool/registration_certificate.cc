/*
 * Gets a client certificate in two calls, the second depending on the first. The account server,
 * signed in to with a token or a password, answers with a RedirectInfo; its host, port and cipher
 * then drive the call to the registration server, which writes two certificate files into memory.
 * The first of them is loaded and returned. The same proxy settings and shared name lookups serve
 * both connections. Errors of either call leave as exceptions, while the optional export to a
 * folder fails silently.
 */
#include "tool/registration_certificate.h"

#include <cstdio>
#include <utility>

#include "cloud/account_errors.h"
#include "cloud/account_request_factory.h"
#include "cloud/account_server.h"
#include "cloud/http_rpc_executor.h"
#include "cloud/nimbra_api.h"
#include "cloud/reg_server_api.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/printable_text.h"
#include "core/strings.h"
#include "core/text_conversion.h"
#include "file/file_utils.h"
#include "file/local_dir.h"
#include "file/local_file.h"
#include "file/memory_file.h"
#include "formats/uri.h"
#include "logging/logging.h"
#include "messages/message_keys.h"
#include "net/host_port.h"
#include "platform/file_io.h"
#include "storage/cert.h"
#include "tool/credential_prompt.h"
#include "tool/reachability.h"
#include "tool/server_list.h"

namespace Tool {

Http::ServerAddress MakeServerUrl(const Common::WString& url) {
    const Common::Uri uri(url);
    return Http::UrlServerAddress(Common::UnicodeToUtf8(Common::FormatString(
                                      Common::WString(u"{0}://{1}"), {uri.GetScheme(), uri.GetHost()})),
                                  uri.GetPort());
}

// The constructor copied the credentials, so this clears the factory's own password; the caller's
// copy is untouched.
KestrinRpcExecutorFactory::~KestrinRpcExecutorFactory() { WipeSecret(Credentials.Password); }

// Builds a new transport from the stored fields on each call, so the factory must keep its address
// and credentials after the first executor is made. The executor takes over the transport.
std::shared_ptr<Vaultix::RpcExecutor> KestrinRpcExecutorFactory::CreateExecutor() {
    std::unique_ptr<Http::Transport> transport =
        MakeHttpsTransportFactory(Proxy, true, Names)
            ->CreateTransportWithCredentials(Http::MakeServerAddress("", Address), Credentials);
    return std::make_shared<Backup::Online::HttpRpcExecutor>(std::move(transport));
}

namespace {

// Fills `redirect` or throws. The transport and the request must sign in the same way, so one flag
// picks the branch in both places.
void GetUserTokenFromRpc(Backup::Online::RedirectInfo& redirect, const Common::WString& url,
                         const Http::Credentials& credentials, const Http::Token& token,
                         const Network::ProxySettings& proxy,
                         const std::shared_ptr<Network::RunNames>& names) {
    // A token wins even when credentials are given too.
    const bool tokenPath = !token.Value.empty();
    // Declared outside the block because it is still needed after the factory that made it is
    // gone.
    std::unique_ptr<Http::Transport> transport;
    {
        std::unique_ptr<Http::TransportFactory> factory = MakeHttpsTransportFactory(proxy, true, names);
        const Http::ServerAddress address = MakeServerUrl(url);
        if (!tokenPath) {
            transport = factory->CreateTransportWithCredentials(address, credentials);
            Logging::Print(LOG_LOCATION, 2, "Connection to RPC server '%s' with '%s'",
                           Common::UnicodeToUtf8(url).c_str(),
                           Common::UnicodeToUtf8(credentials.User).c_str());
        } else {
            transport = factory->CreateTransportWithToken(address, token);
            Logging::Print(LOG_LOCATION, 2, "Connection to RPC server '%s' with token",
                           Common::UnicodeToUtf8(url).c_str());
        }
    }
    // MakeServerUrl dropped this part, so without it the requests would lose "/api/1/rpc" and any
    // base path in front of it.
    const std::string path = Common::UnicodeToUtf8(Common::Uri(url).GetPath());
    std::unique_ptr<Backup::Online::RequestFactory> requests =
        Backup::Online::MakeRequestFactory(std::move(transport), path);
    // Clears what the caller's object held, so that no old host or cipher can mix with the new
    // answer.
    redirect = Backup::Online::RedirectInfo{};
    Backup::Online::AccountServerImpl account(Common::WString(), std::move(requests));
    Common::Error error;
    if (!tokenPath) {
        Logging::Print(LOG_LOCATION, 2, "GetRedirect for %s ...",
                       Common::UnicodeToUtf8(credentials.User).c_str());
        error = account.GetRedirect(credentials, Common::WString(), redirect);
    } else {
        error = account.GetRedirectByJwt(Common::Utf8ToUnicode(token.Value), 0, redirect);
    }
    // The account calls return their error as a value; throwing it keeps the caller from going on
    // to the registration server with an unfilled redirect.
    if (!error.IsSuccess()) throw error;
}

// Expects a redirect filled by GetUserTokenFromRpc. The returned certificate belongs to the
// caller; both memory files end with this function.
std::unique_ptr<Network::CertificateObject>
GetCertificateFromRegServer(const Backup::Online::RedirectInfo& redirect, const Network::ProxySettings& proxy,
                            const Http::Credentials& credentials,
                            const std::shared_ptr<Network::RunNames>& names) {
    // Port 0 is a placeholder: the check below either replaces it or throws before the address is
    // used.
    Network::HostPort address{Common::UnicodeToUtf8(redirect.Host), 0};
    // The account server's reader takes no other port.
    if (!Network::PortOfNumber(redirect.Port, address.Port))
        throw Common::Error(TRACE_LOCATION, Backup::Online::Errors::kParseResponseFailed,
                            Msg::AccountParseResponseFailed);
    // Looked up from now on, while the rest of the set-up goes on (without a proxy, which looks
    // the names it is asked for up itself).
    if (names && proxy.Host.empty() && Network::IsUsableHost(Network::BracketedHost(address.Host)))
        names->Start(address.Host);
    Logging::Print(
        LOG_LOCATION, 2, "Connecting to registration server: %s",
        Network::FormatHostPort(Common::PrintableText(address.Host, Common::kWholePeerText), address.Port)
            .c_str());
    // `address` is moved from here on, so the early name lookup and the log line have to come
    // first. Later code reads the host from `redirect`.
    auto factory = std::make_shared<KestrinRpcExecutorFactory>(std::move(address), proxy, credentials, names);
    std::unique_ptr<Vaultix::RegistrationServer> api =
        Vaultix::RegistrationServer::Make(redirect.Host, redirect.Port, factory);
    std::unique_ptr<Common::MemoryFile> first = Common::MemoryFile::Create();
    std::unique_ptr<Common::MemoryFile> second = Common::MemoryFile::Create();
    if (first == nullptr || second == nullptr) throw Common::OutOfMemoryError();
    Logging::Print(LOG_LOCATION, 2, "Getting certificates ...");
    // The order of the pair matters: the first file is the certificate returned below and is
    // exported as "cert1.crt", the second is exported as "cert2.crt". The pointers are borrowed,
    // and the unique_ptrs above keep ownership.
    api->CreateCertificates(Common::UnicodeToUtf8(redirect.Cipher), {first.get(), second.get()});

    // An empty value skips the export; the certificate is returned either way.
    const Common::WString exportFolder = Common::GetEnvironmentVariable(u"CVT_CERT_EXPORT_DIR");
    if (!exportFolder.empty()) {
        std::printf("!!!! Enviroment variable %s is set. !!!!\n", "CVT_CERT_EXPORT_DIR");
        std::printf("!!!! Certificate files will be saved to %s. !!!!\n",
                    Common::UnicodeToUtf8(exportFolder).c_str());
        std::fflush(stdout);
        // Writing has moved the position in both files, and the export copies from where each one
        // stands.
        first->Rewind();
        second->Rewind();
        ExportCertificates(exportFolder, *first, *second);
    }
    // Needed with or without the export: either the writing or the copying was the last to move
    // the position.
    first->Rewind();
    return Vaultix::LoadCertificate(*first);
}

} // namespace

// Expects both sources to be rewound. A relative `folder` is opened from the current directory.
// Nothing is returned or thrown for a folder that does not open, so a caller cannot tell from here
// whether files were written.
void ExportCertificates(const Common::WString& folder, rio_file& first, rio_file& second) {
    std::unique_ptr<rio_dir> current = CreateCurrentDir();
    if (current == nullptr) return;
    std::unique_ptr<rio_dir> target(current->OpenDir(folder.c_str()));
    // A folder that does not open is skipped, like every other failure of the export.
    if (target == nullptr || target->HasError() || target->GetPath() == nullptr) return;
    const std::string base = Common::UnicodeToUtf8(target->GetPath());
    rio_file* sources[] = {&first, &second};
    const char* names[] = {"cert1.crt", "cert2.crt"};
    for (int i = 0; i < 2; ++i) {
        const Common::WString name = Common::Utf8ToUnicode(names[i]);
        // The entry of that name goes (a link is removed, never followed); the file is made
        // anew, for the owner only, failing when anything took its place meanwhile.
        target->Remove(name.c_str());
        // The outcome of the removal is dropped, as there is often no old entry. If one is still
        // there, the exclusive create below fails and that file is skipped.
        target->TakeError();
        std::string path = base;
        // Adds a separator where none is present: "/tmp/out" gives "/tmp/out/cert1.crt", and "/"
        // gives "/cert1.crt".
        if (path.empty() || path.back() != '/') path += '/';
        path += names[i];
        const int fd = Platform::OpenFile(path, Platform::kAccessWrite, Platform::kCreateNew, 0600, true);
        // One file that cannot be made does not stop the other from being tried.
        if (fd < 0) continue;
        win32_file output(fd);
        SimpleCopyFile(sources[i], &output, 65536);
    }
}

// An empty token value selects the password path for both servers. Throws when the account server
// refuses or when its redirect carries an unusable port.
std::unique_ptr<Network::CertificateObject>
GetCertificateObject(const RestAddress& rest, const Http::Credentials& credentials, const Http::Token& token,
                     const Network::ProxySettings& proxy, std::shared_ptr<Network::RunNames> names) {
    Logging::Print(LOG_LOCATION, 2, "Get a new certificate from the server");
    // The RPC address takes the REST host's scheme, host, port and path; its user information is
    // no part of it (the RPC call signs in with the account's credentials or token).
    const Common::WString url = Common::Utf8ToUnicode(rest.UrlWithPort()) + u"/api/1/rpc";
    Backup::Online::RedirectInfo redirect;
    GetUserTokenFromRpc(redirect, url, credentials, token, proxy, names);
    // The registration server gets no credentials on the token path.
    return GetCertificateFromRegServer(redirect, proxy,
                                       token.Value.empty() ? credentials : Http::Credentials{}, names);
}

} // namespace Tool
