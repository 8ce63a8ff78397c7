#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>
#include <utility>

namespace quillmarch {

// The addresses and links of the browser sign-in, kept apart from the controller so that their exact
// text can be checked on its own.
namespace browser_sign_in {

// The recorder's own URL scheme, and the address the web app returns the session to.
inline const QString kScheme = QStringLiteral("quillmarch-recorder");
inline const QString kRedirectUri = QStringLiteral("quillmarch-recorder://auth/callback");

// The base URL of the service's web app: QUILLMARCH_WEB_APP_URL from the environment when set and not
// blank (local development against the stand-in service), else the build's default. Any trailing "/"
// is dropped, since paths are appended to it.
QString configuredWebAppBaseUrl();

// One query component: ASCII letters, digits and "-._~" stay, a space becomes "+", every other
// character is percent-encoded from its UTF-8 bytes with upper-case hexadecimal digits.
QString encodeQueryComponent(const QString &text);

// "name=value" pairs joined by "&"; a pair whose value is empty is written as the name alone.
QString encodeQuery(const QList<std::pair<QString, QString>> &parameters);

// The sign-in address: the web app's "/recordings/native-auth" with the query platform, redirect_uri
// and, when there is one, campaignId.
QUrl buildBrowserAuthUrl(const QString &webAppBaseUrl, const QString &platform,
                         const std::optional<QString> &campaignId);

// The decoded value of the first query parameter of that name ("+" read as a space), an empty text for
// a parameter given without "=", none when absent.
std::optional<QString> queryParameter(const QUrl &link, const QString &name);

// The link as text fit for a console line: scheme, host, path and the names of the parameters in its
// query and fragment, never a value, whatever the letter case, spelling or separators ("&" or ";") of
// the parameters. User info and port are left out too.
QString linkWithoutValues(const QUrl &link);

// Whether a callback's API address may receive the bearer token and the recordings: https, or http on a
// loopback host; and a host that is the web app's own host or lies in the web app's parent domain
// (web app at app.example.com: example.com and *.example.com). A web app host with fewer than three
// labels, or an IP address, stands for itself only (a bare "example.com" would otherwise open up all
// of ".com"), with its subdomains for a name.
bool isTrustedApiBaseUrl(const QString &baseUrl, const QString &webAppBaseUrl);

} // namespace browser_sign_in

} // namespace quillmarch
