#include <QtTest>
class tst_X : public QObject { Q_OBJECT private Q_SLOTS: void a() {} };
QTEST_GUILESS_MAIN(tst_X)
#include "tst_invocation.moc"
