#pragma once

#include "platform/json.h"

#include <QMetaType>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quillmarch {

struct CampaignSummary {
    Q_GADGET
    QML_VALUE_TYPE(campaignSummary)
    Q_PROPERTY(QString id MEMBER id CONSTANT)
    Q_PROPERTY(QString name MEMBER name CONSTANT)

public:
    QString id;
    QString name;

    // One element of the service's campaign list. "id" must be text; "name" may be absent, null or
    // blank ("Untitled Campaign") but any other non-text value throws TypeError.
    static CampaignSummary fromJson(const Json &json);

    friend bool operator==(const CampaignSummary &, const CampaignSummary &) = default;
};

} // namespace quillmarch
