#pragma once

#include "models/recording_manifest.h"
#include "platform/instant.h"

#include <QDateTime>
#include <QList>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace quillmarch {

// An instant as QML's date type, in UTC; null when absent.
QVariant instantForView(const std::optional<Instant> &instant);

// A recording as the views read it: its fields by name, statuses and modes as their wire words, instants
// as dates and absent values as null.
QVariantMap manifestForView(const RecordingManifest &manifest);

// A list of gadgets (campaigns, sources) as QML reads it.
template <typename Gadget>
QVariantList gadgetsForView(const QList<Gadget> &gadgets) {
    QVariantList list;
    list.reserve(gadgets.size());
    for (const Gadget &gadget : gadgets)
        list.append(QVariant::fromValue(gadget));
    return list;
}

} // namespace quillmarch
