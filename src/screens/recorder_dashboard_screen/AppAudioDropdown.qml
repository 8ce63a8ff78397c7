import QtQuick
import Quillmarch.Recorder

// The drop-down of applications whose audio can be captured. It shows the controller's selection only
// while that source is among the listed ones (by id); otherwise its hint.
ThemeComboBox {
    id: dropdown

    required property RecorderController controller

    // Where the selected source stands in the list, by id; -1 when it is not listed.
    function indexOfSource(sources, selected) {
        if (!selected)
            return -1
        for (let index = 0; index < sources.length; ++index) {
            if (sources[index].id === selected.id)
                return index
        }
        return -1
    }

    function shownIndex() {
        return controller.hasSelectedAppAudioSource
                ? indexOfSource(controller.appAudioSources, controller.selectedAppAudioSource) : -1
    }

    implicitWidth: 280
    hint: "Choose an app"
    popupName: "Applications playing audio"
    entryPixelSize: 13
    model: controller.appAudioSources
    textRole: "displayName"
    currentIndex: shownIndex()

    onActivated: (index) => {
        controller.selectAppAudioSource(controller.appAudioSources[index].id)
        currentIndex = Qt.binding(shownIndex)
    }
}
