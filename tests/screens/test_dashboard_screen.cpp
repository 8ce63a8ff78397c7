// The dashboard's Qt Quick tests (tests/screens/qml/tst_*.qml) over a real controller on the fake host.

#include "support/dashboard_fixture.h"

#include <QtQuickTest>

QUICK_TEST_MAIN_WITH_SETUP(dashboard, quillmarch::testing::DashboardFixture)
