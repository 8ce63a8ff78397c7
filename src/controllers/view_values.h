#pragma once

#include <QList>
#include <QVariant>

namespace quillmarch {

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
