/*
 * Builds the browser sign-in address, reads parameters from links, prepares links for printing and
 * checks an API address against the web app's. Query text is encoded and split by hand here, and
 * QUrl is given or asked for the encoded form so that it does not change the separators. The
 * encoder and decoder agree on form encoding, where a space travels as "+".
 */
#include "controllers/browser_sign_in.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

namespace quillmarch::browser_sign_in {

namespace {

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

QString decodeQueryComponent(const QString &raw) {
    QByteArray bytes = raw.toUtf8();
    // Must come before percent-decoding, or a real plus would turn into a space: "a%2Bb+c" becomes
    // "a+b c".
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

bool isLoopbackHost(const QString &host) {
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool isIpAddress(const QString &host) {
    return !QHostAddress(host).isNull();
}

// The dot in front of the domain keeps "notexample.com" from matching "example.com", while
// "api.example.com" does.
bool isSameOrSubdomain(const QString &host, const QString &domain) {
    return host == domain || host.endsWith(QLatin1Char('.') + domain);
}

} // namespace

QString configuredWebAppBaseUrl() {
    QString url = qEnvironmentVariable("QUILLMARCH_WEB_APP_URL").trimmed();
    // The environment wins over the address set at build time; a variable holding only spaces is
    // trimmed to nothing and counts as unset.
    if (url.isEmpty())
        url = QStringLiteral(QUILLMARCH_WEB_APP_URL);
    // buildBrowserAuthUrl appends a path that begins with a slash, so one left here would be
    // doubled.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

QString encodeQueryComponent(const QString &text) {
    static const char hex[] = "0123456789ABCDEF";
    QString encoded;
    const QByteArray utf8 = text.toUtf8();
    // Room for the worst case, in which each UTF-8 byte becomes three characters.
    encoded.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        if (isUnreserved(c)) {
            encoded.append(QLatin1Char(c));
        } else if (c == ' ') {
            encoded.append(QLatin1Char('+'));
        } else {
            // char may be signed, and a negative value would index outside the table. The letter é
            // is the bytes C3 A9 and comes out as "%C3%A9".
            const auto byte = static_cast<unsigned char>(c);
            encoded.append(QLatin1Char('%'));
            encoded.append(QLatin1Char(hex[byte >> 4]));
            encoded.append(QLatin1Char(hex[byte & 0x0F]));
        }
    }
    return encoded;
}

QString encodeQuery(const QList<std::pair<QString, QString>> &parameters) {
    QStringList pairs;
    for (const auto &[name, value] : parameters) {
        // An empty value leaves the bare name without "=", which queryParameter reads back as
        // present but empty.
        pairs.append(value.isEmpty()
                         ? encodeQueryComponent(name)
                         : encodeQueryComponent(name) + QLatin1Char('=') + encodeQueryComponent(value));
    }
    return pairs.join(QLatin1Char('&'));
}

QUrl buildBrowserAuthUrl(const QString &webAppBaseUrl, const QString &platform,
                         const std::optional<QString> &campaignId) {
    QList<std::pair<QString, QString>> parameters{
        {QStringLiteral("platform"), platform},
        {QStringLiteral("redirect_uri"), kRedirectUri},
    };
    // An absent campaign adds no parameter, while one that is present but empty still adds its
    // name.
    if (campaignId)
        parameters.append({QStringLiteral("campaignId"), *campaignId});
    QUrl url(webAppBaseUrl + QStringLiteral("/recordings/native-auth"));
    // Strict, so that QUrl keeps the encoding made here instead of re-deciding it.
    url.setQuery(encodeQuery(parameters), QUrl::StrictMode);
    return url;
}

std::optional<QString> queryParameter(const QUrl &link, const QString &name) {
    if (!link.hasQuery())
        return std::nullopt;
    // Splitting the encoded form keeps a "%26" inside a value from being taken for a separator;
    // names and values are decoded afterwards, one by one.
    const QStringList items = link.query(QUrl::FullyEncoded).split(QLatin1Char('&'));
    for (const QString &item : items) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString rawName = equals < 0 ? item : item.left(equals);
        if (decodeQueryComponent(rawName) != name)
            continue;
        // The first match wins. Cutting at the first "=" leaves later ones in the value, so
        // "t=a=b" gives "a=b". A bare name gives an empty string, unlike the nullopt of a missing
        // one.
        return equals < 0 ? QString() : decodeQueryComponent(item.mid(equals + 1));
    }
    return std::nullopt;
}

QString linkWithoutValues(const QUrl &link) {
    // Only the names survive: a token may arrive under any spelling of its name, after a second "?", in
    // the fragment or behind a ";", and a value that is not printed cannot leak whichever name it has.
    static const QRegularExpression separators(QStringLiteral("[&;]"));
    // Cuts each item at its first "=" and joins the rest with "&", whichever separator stood
    // there: "a=1;b=2&c" becomes "a&b&c".
    const auto namesOnly = [](const QString &parameters) {
        QStringList names = parameters.split(separators);
        for (QString &item : names) {
            const qsizetype equals = item.indexOf(QLatin1Char('='));
            if (equals >= 0)
                item.truncate(equals);
        }
        return names.join(QLatin1Char('&'));
    };
    // Starts from an empty URL and copies chosen parts, so the user info and port of the link do
    // not appear in the result.
    QUrl redacted;
    redacted.setScheme(link.scheme());
    redacted.setHost(link.host(QUrl::FullyEncoded), QUrl::StrictMode);
    redacted.setPath(link.path(QUrl::FullyEncoded), QUrl::StrictMode);
    if (link.hasQuery())
        redacted.setQuery(namesOnly(link.query(QUrl::FullyEncoded)), QUrl::StrictMode);
    if (link.hasFragment())
        redacted.setFragment(namesOnly(link.fragment(QUrl::FullyEncoded)), QUrl::StrictMode);
    return redacted.toString(QUrl::FullyEncoded);
}

bool isTrustedApiBaseUrl(const QString &baseUrl, const QString &webAppBaseUrl) {
    const QUrl api(baseUrl, QUrl::StrictMode);
    const QUrl webApp(webAppBaseUrl, QUrl::StrictMode);
    if (!api.isValid() || !webApp.isValid())
        return false;
    // Both hosts are lower-cased, because the comparisons below are case-sensitive and host names
    // are not.
    const QString host = api.host(QUrl::FullyDecoded).toLower();
    const QString webHost = webApp.host(QUrl::FullyDecoded).toLower();
    if (host.isEmpty() || webHost.isEmpty())
        return false;

    const QString scheme = api.scheme().toLower();
    const bool secure = scheme == QLatin1String("https");
    const bool localPlain = scheme == QLatin1String("http") && isLoopbackHost(host);
    if (!secure && !localPlain)
        return false;

    if (host == webHost)
        return true;
    if (isIpAddress(webHost) || isIpAddress(host))
        return false;
    const qsizetype firstDot = webHost.indexOf(QLatin1Char('.'));
    const QString parent = firstDot < 0 ? QString() : webHost.mid(firstDot + 1);
    const QString trustedDomain = parent.count(QLatin1Char('.')) >= 1 ? parent : webHost;
    return isSameOrSubdomain(host, trustedDomain);
}

} // namespace quillmarch::browser_sign_in
