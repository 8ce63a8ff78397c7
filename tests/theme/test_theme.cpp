/*
 * Checks the recorder's QML theme and tone colours against expected values written out here. The
 * set-up prepares one shared engine and keeps a small QML object that hands the theme to C++;
 * later cases read it by property name or call it through the meta-object system, so they need
 * that set-up first. Tones are asked of the C++ class directly, and fonts of Qt's font matching.
 * Each function ending in _data fills the rows for the test of the same name, which Qt Test runs
 * once per row.
 */
#include "app/quillmarch_recorder_app.h"
#include "theme/theme_fonts.h"
#include "theme/tones.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>

#include <memory>

using namespace quillmarch;

namespace {
// The opacity always replaces the alpha byte of the literal, so argb(0xFFFFFFFF, 0.1) is white at
// 10 % although its top byte is FF.
QColor argb(QRgb rgb, double opacity = 1.0) {
    QColor color = QColor::fromRgba(rgb);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}
} // namespace

class ThemeTest : public QObject {
    Q_OBJECT

    QQmlEngine m_engine;
    // Declared after the engine so that it is destroyed first; an object must not outlive the QML
    // engine that created it.
    std::unique_ptr<QObject> m_holder;

    // Dereferences the holder, so it may be called only once initTestCase has filled it.
    QObject *theme() { return m_holder->property("theme").value<QObject *>(); }

private Q_SLOTS:
    void initTestCase() {
        QuillmarchRecorderApp::prepareEngine(m_engine);
        QQmlComponent component(&m_engine);
        // Naming the theme type as a property value yields the object itself, which C++ can then
        // read back from the holder.
        component.setData("import QtQml\nimport Quillmarch.Recorder\nQtObject { property QtObject theme: "
                          "QuillmarchTheme }",
                          QUrl());
        m_holder.reset(component.create());
        // create() returns null when the QML does not compile or an import is not found; the
        // component's error text then becomes the failure message.
        QVERIFY2(m_holder, qPrintable(component.errorString()));
        QVERIFY(theme());
    }

    // Signika is carried in four exact weights; the headline face is asked for by name and, where it is not
    // installed (it is never shipped), resolves to Signika.
    void registersTheFonts() {
        QCOMPARE(QGuiApplication::font().family(), signikaFamily);
        for (const int weight : {400, 500, 600, 700}) {
            QFont font(signikaFamily);
            font.setWeight(static_cast<QFont::Weight>(weight));
            // QFontInfo describes the font that was matched, not the one requested, so a missing
            // weight shows up as a different number.
            const QFontInfo info(font);
            QCOMPARE(info.family(), signikaFamily);
            QCOMPARE(static_cast<int>(info.weight()), weight);
        }
        QVERIFY(QFontDatabase::families().contains(iconFamily));
        // Guards the next check: with the headline face installed there would be no fallback to
        // observe, and the test stops here.
        QVERIFY(!QFontDatabase::families().contains(headlineFamily));
        QCOMPARE(QFontInfo(QFont(headlineFamily)).family(), signikaFamily);
    }

    // Values must be streamed in column order and with the column's type, which is why a line
    // height is written 1.0 and not 1.
    void textRolesFollowTheTable_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("weight");
        QTest::addColumn<double>("lineHeight");
        QTest::addColumn<double>("letterSpacing");
        QTest::addColumn<QColor>("color");
        // Spelled out instead of using signikaFamily, so changing that constant does not silently
        // change what the table expects.
        const QString signika = QStringLiteral("Signika");
        const QColor parchment = argb(0xFFF5F0E6), sand = argb(0xFFD1C7B6), stone = argb(0xFF8F8A7E);
        QTest::newRow("displayLarge") << "displayLarge" << signika << 42 << 700 << 1.05 << 0.0 << parchment;
        QTest::newRow("displayMedium") << "displayMedium" << signika << 34 << 700 << 1.1 << 0.0 << parchment;
        // The only row with another family and with letter spacing. It expects the name asked for,
        // not the face that it resolves to.
        QTest::newRow("headlineLarge") << "headlineLarge" << QStringLiteral("Exocet Blizzard OT") << 28 << 700
                                       << 1.0 << -0.4 << argb(0xFFE7C46A);
        QTest::newRow("headlineMedium")
            << "headlineMedium" << signika << 24 << 700 << 1.0 << 0.0 << parchment;
        QTest::newRow("headlineSmall") << "headlineSmall" << signika << 20 << 700 << 1.0 << 0.0 << parchment;
        QTest::newRow("titleLarge") << "titleLarge" << signika << 18 << 700 << 1.0 << 0.0 << parchment;
        QTest::newRow("titleMedium") << "titleMedium" << signika << 16 << 600 << 1.0 << 0.0 << parchment;
        QTest::newRow("titleSmall") << "titleSmall" << signika << 14 << 600 << 1.0 << 0.0 << sand;
        QTest::newRow("bodyLarge") << "bodyLarge" << signika << 16 << 400 << 1.45 << 0.0 << parchment;
        QTest::newRow("bodyMedium") << "bodyMedium" << signika << 15 << 400 << 1.45 << 0.0 << sand;
        QTest::newRow("bodySmall") << "bodySmall" << signika << 13 << 400 << 1.4 << 0.0 << stone;
        QTest::newRow("labelLarge") << "labelLarge" << signika << 14 << 700 << 1.0 << 0.0 << parchment;
        QTest::newRow("labelMedium") << "labelMedium" << signika << 12 << 600 << 1.0 << 0.0 << stone;
        QTest::newRow("labelSmall") << "labelSmall" << signika << 11 << 600 << 1.0 << 0.0 << stone;
    }
    void textRolesFollowTheTable() {
        QFETCH(QString, role);
        QFETCH(QString, family);
        QFETCH(int, size);
        QFETCH(int, weight);
        QFETCH(double, lineHeight);
        QFETCH(double, letterSpacing);
        QFETCH(QColor, color);
        const auto *textRole = theme()->property(qPrintable(role)).value<QObject *>();
        // An unknown role gives an invalid QVariant and so a null pointer; stopping here keeps the
        // reads below from dereferencing it.
        QVERIFY(textRole);
        QCOMPARE(textRole->property("family").toString(), family);
        QCOMPARE(textRole->property("pixelSize").toInt(), size);
        QCOMPARE(textRole->property("weight").toInt(), weight);
        QCOMPARE(textRole->property("lineHeight").toDouble(), lineHeight);
        QCOMPARE(textRole->property("letterSpacing").toDouble(), letterSpacing);
        QCOMPARE(textRole->property("color").value<QColor>(), color);
    }

    // displaySmall is the toolkit's own.
    void leavesDisplaySmallToTheToolkit() { QVERIFY(!theme()->property("displaySmall").isValid()); }

    // All four combinations are covered. Error decides the hue even when focused, and focus then
    // only raises the opacity, from 0.85 to 0.95.
    void inputBordersFollowFocusAndError_data() {
        QTest::addColumn<bool>("focused");
        QTest::addColumn<bool>("error");
        QTest::addColumn<QColor>("color");
        QTest::newRow("enabled") << false << false << argb(0xFFFFFFFF, 0.1);
        QTest::newRow("focused") << true << false << argb(0xFFD0B06A, 0.75);
        QTest::newRow("error") << false << true << argb(0xFF8B4A52, 0.85);
        QTest::newRow("focused error") << true << true << argb(0xFF8B4A52, 0.95);
    }
    void inputBordersFollowFocusAndError() {
        QFETCH(bool, focused);
        QFETCH(bool, error);
        QFETCH(QColor, color);
        QVariant result;
        // Untyped QML functions take and return QVariant, so the arguments are wrapped as such;
        // with bool or QColor here the method would not be found.
        QVERIFY(QMetaObject::invokeMethod(theme(), "inputBorderColor", Q_RETURN_ARG(QVariant, result),
                                          Q_ARG(QVariant, focused), Q_ARG(QVariant, error)));
        const QColor shown = result.value<QColor>();
        // rgb() ignores alpha, so the hue must match exactly while the opacity gets a tolerance.
        // Rounded to 8 bits, for example, 0.1 becomes 26/255, about 0.102, which still passes.
        QCOMPARE(shown.rgb(), color.rgb());
        QVERIFY(qAbs(shown.alphaF() - color.alphaF()) < 0.005);
    }

    void tonesHaveTheirColours_data() {
        QTest::addColumn<int>("tone");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("border");
        QTest::addColumn<QColor>("foreground");
        QTest::newRow("neutral") << int(Tones::Neutral) << argb(0xFFFFFFFF, 0.04) << argb(0xFFFFFFFF, 0.1)
                                 << argb(0xFFD1C7B6);
        QTest::newRow("info") << int(Tones::Info) << argb(0xFF495A7A, 0.18) << argb(0xFF495A7A, 0.38)
                              << argb(0xFFF5F0E6);
        QTest::newRow("success") << int(Tones::Success) << argb(0xFF4A6B6F, 0.18) << argb(0xFF4A6B6F, 0.4)
                                 << argb(0xFFD8F3EC);
        QTest::newRow("warning: yellow edge on olive")
            << int(Tones::Warning) << argb(0xFF3D3A1A, 0.88) << argb(0xFFE8D86E, 0.24) << argb(0xFFE8D86E);
        QTest::newRow("error") << int(Tones::Error) << argb(0xFF8B4A52, 0.2) << argb(0xFF8B4A52, 0.44)
                               << argb(0xFFF4D5D9);
    }
    void tonesHaveTheirColours() {
        QFETCH(int, tone);
        QFETCH(QColor, background);
        QFETCH(QColor, border);
        QFETCH(QColor, foreground);
        const ToneColors colors = Tones::colors(static_cast<Tones::Tone>(tone));
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        QCOMPARE(colors, (ToneColors{background, border, foreground}));
    }
};

// Font queries need a GUI application object, which this macro creates and the guiless variant
// does not.
QTEST_MAIN(ThemeTest)
#include "test_theme.moc"
