/*
 * Builds campaign values from JSON.
 */
#include "models/campaign_summary.h"

namespace quillmarch {

CampaignSummary CampaignSummary::fromJson(const Json &json) {
    CampaignSummary summary;
    summary.id = requireString(json, "id");
    const std::optional<QString> name = optionalString(json, "name");
    // Trimming only tests for blankness: a name such as " Ash " keeps its spaces.
    summary.name = name && !name->trimmed().isEmpty() ? *name : QStringLiteral("Untitled Campaign");
    return summary;
}

} // namespace quillmarch
