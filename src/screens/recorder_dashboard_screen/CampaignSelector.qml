import QtQuick
import Quillmarch.Recorder

// The campaign drop-down of the top bar. It always shows the controller's selection, also one made
// elsewhere (a launch link), and never a pick the controller refused.
ThemeComboBox {
    id: selector

    required property RecorderController controller

    function selectedIndex() {
        if (!controller.hasSelectedCampaign)
            return -1
        const selected = controller.selectedCampaign
        const campaigns = controller.campaigns
        for (let index = 0; index < campaigns.length; ++index) {
            if (campaigns[index].id === selected.id)
                return index
        }
        return -1
    }

    hint: "Campaign"
    entryPixelSize: 14
    model: controller.campaigns
    textRole: "name"
    currentIndex: selectedIndex()

    onActivated: (index) => {
        controller.selectCampaign(controller.campaigns[index].id)
        currentIndex = Qt.binding(selectedIndex)
    }
}
