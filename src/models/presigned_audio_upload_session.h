#pragma once

#include <QList>
#include <QString>

#include <utility>

namespace quillmarch {

// Header fields in the order they are to be sent; names keep the letter case they were given in.
using HttpHeaderList = QList<std::pair<QString, QString>>;

// Where the service wants a final recording uploaded, and how.
struct PresignedAudioUploadSession {
    // Absolute URL the file is PUT to.
    QString uploadUrl;
    // URL under which the service later reads the upload; handed back when the chapter is created.
    QString publicUrl;
    // Headers the PUT must carry, in the service's order; empty when it listed none.
    HttpHeaderList headers;

    friend bool operator==(const PresignedAudioUploadSession &,
                           const PresignedAudioUploadSession &) = default;
};

} // namespace quillmarch
