/*
 * Checks that the generated main and member-row forms build the expected widget tree: each named
 * widget's class, direct parent, geometry, texts, tooltips, dynamic properties and stacking order.
 * The Expect tables are walked row by row against the live tree. MainForm builds a Frameless root
 * and runs setupUi on it in its constructor, so each test starts from a freshly filled tree.
 * Lookups go through QObject::findChild and findChildren, which search recursively, so nested
 * widgets are found by name at any depth.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "ui/widgets/frameless.h"
#include "ui_main.h"
#include "ui_member_row.h"

namespace orvane::ui {
namespace {

// One expected widget. The name is matched against objectName. The type is compared with the
// meta-object's className, which is the most derived class, so a subclass of QFrame would not
// match "QFrame". The parent is compared with the objectName of the immediate parent widget.
struct Expect {
  const char* name;
  const char* type;
  const char* parent;
  // Parent-relative x, y, width and height. For example, {15, 8, 57, 17} puts nameLabel 15 px in
  // from mainFrame's left edge and 8 px down.
  QRect geometry;
};

// Every widget of the main form: name, class, parent, geometry.
const Expect MAIN_WIDGETS[] = {
    {"mainFrame", "QFrame", "Main", {0, 0, 321, 111}},
    {"settingsFrame", "QFrame", "Main", {0, 0, 321, 111}},
    {"aboutFrame", "QFrame", "Main", {0, 0, 321, 111}},
    {"chromeBar", "QFrame", "mainFrame", {0, 0, 321, 34}},
    {"nameLabel", "QLabel", "mainFrame", {15, 8, 57, 17}},
    {"versionLabel", "QLabel", "mainFrame", {72, 9, 32, 16}},
    {"btnSettings", "QPushButton", "mainFrame", {240, 6, 22, 22}},
    {"btnMin", "QPushButton", "mainFrame", {265, 6, 22, 22}},
    {"btnClose", "QPushButton", "mainFrame", {290, 6, 22, 22}},
    {"chromeLine", "QFrame", "mainFrame", {0, 34, 321, 1}},
    {"btnCreate", "QPushButton", "mainFrame", {15, 48, 51, 51}},
    {"ipLabel", "QLabel", "mainFrame", {85, 45, 141, 26}},
    {"netActivityWidget", "QWidget", "mainFrame", {110, 14, 8, 8}},
    {"statusLabel", "QLabel", "mainFrame", {124, 10, 101, 16}},
    {"codeEdit", "QLineEdit", "mainFrame", {85, 72, 141, 26}},
    {"btnCopy", "QPushButton", "mainFrame", {201, 75, 19, 19}},
    {"usersIcon", "QWidget", "mainFrame", {245, 60, 20, 21}},
    {"countLabel", "QLabel", "mainFrame", {265, 60, 20, 21}},
    {"btnExpand", "QPushButton", "mainFrame", {285, 60, 21, 21}},
    {"listLine", "QFrame", "mainFrame", {0, 111, 321, 1}},
    {"membersList", "QListWidget", "mainFrame", {0, 112, 321, 72}},
    {"setBar", "QFrame", "settingsFrame", {0, 0, 321, 34}},
    {"setLine", "QFrame", "settingsFrame", {0, 34, 321, 1}},
    {"setTitle", "QLabel", "settingsFrame", {15, 9, 150, 17}},
    {"btnSetOk", "QPushButton", "settingsFrame", {290, 6, 22, 22}},
    {"setThemeLabel", "QLabel", "settingsFrame", {20, 40, 52, 18}},
    {"btnTheme", "QPushButton", "settingsFrame", {80, 40, 34, 18}},
    {"setSkinLabel", "QLabel", "settingsFrame", {20, 73, 52, 18}},
    {"skinSelect", "QComboBox", "settingsFrame", {80, 70, 111, 26}},
    {"btnAbout", "QPushButton", "settingsFrame", {265, 6, 22, 22}},
    {"aboutBar", "QFrame", "aboutFrame", {0, 0, 321, 34}},
    {"aboutTitle", "QLabel", "aboutFrame", {15, 9, 150, 17}},
    {"btnOk", "QPushButton", "aboutFrame", {290, 6, 22, 22}},
    {"aboutLine", "QFrame", "aboutFrame", {0, 34, 321, 1}},
    {"versionLabel_2", "QLabel", "aboutFrame", {20, 40, 111, 30}},
    {"creditsLabel", "QLabel", "aboutFrame", {25, 70, 131, 34}},
    {"btnDonate", "QPushButton", "aboutFrame", {160, 80, 151, 21}},
    {"btnMailto", "QPushButton", "aboutFrame", {160, 40, 151, 31}},
};

// The root is a member, so Qt parent ownership ties every widget that setupUi creates to it, and
// they go when the form goes.
struct MainForm {
  Frameless root;
  Ui_Main ui;
  MainForm() { ui.setupUi(&root); }
  // Returns nullptr when no descendant has that name or the match is not a T. With duplicate names
  // findChild returns only one of them, so uniqueness is checked separately with findChildren.
  template <class T = QWidget>
  T* find(const char* name) {
    return root.findChild<T*>(QString::fromUtf8(name));
  }
};

TEST(MainForm, EveryWidgetExistsOnceWithItsTypeParentAndGeometry) {
  MainForm f;
  EXPECT_EQ(f.root.objectName(), QStringLiteral("Main"));
  EXPECT_EQ(f.root.size(), QSize(321, 111));
  EXPECT_EQ(f.root.windowTitle(), QStringLiteral("Orvane"));
  EXPECT_FALSE(f.root.autoFillBackground());
  EXPECT_TRUE(f.root.styleSheet().trimmed().startsWith(QStringLiteral("/*")));
  EXPECT_TRUE(f.root.styleSheet().trimmed().endsWith(QStringLiteral("*/")));
  // Collects the table's names, to be compared later with every name actually present in the tree.
  QStringList expected;
  for (const auto& e : MAIN_WIDGETS) {
    expected << QString::fromUtf8(e.name);
    // findChildren returns every descendant with the name, so a duplicated objectName shows up as
    // size 2. ASSERT stops before front() is called on an empty list.
    const auto found = f.root.findChildren<QWidget*>(QString::fromUtf8(e.name));
    ASSERT_EQ(found.size(), 1) << e.name;
    QWidget* w = found.front();
    EXPECT_STREQ(w->metaObject()->className(), e.type) << e.name;
    // Only the immediate parent counts, so a label moved into chromeBar would fail here even
    // though it still lies inside mainFrame.
    EXPECT_EQ(w->parentWidget()->objectName(), QString::fromUtf8(e.parent)) << e.name;
    // Geometry is relative to the parent. btnCopy {201,75,19,19} falls wholly inside codeEdit
    // {85,72,141,26}, which spans x 85..226 and y 72..98; CopyButtonTakesTheClickOverTheCodeField
    // relies on this overlap.
    EXPECT_EQ(w->geometry(), e.geometry) << e.name;
  }
  // Nothing else carries a name of its own (the list's viewport and scroll bars are Qt's).
  QStringList named;
  // Skips unnamed widgets and Qt's own qt_-prefixed internals, so any extra named widget that is
  // missing from the table shows up in the comparison.
  for (QWidget* w : f.root.findChildren<QWidget*>()) {
    if (!w->objectName().isEmpty() && !w->objectName().startsWith(QStringLiteral("qt_"))) {
      named << w->objectName();
    }
  }
  // Both lists are sorted so that creation order does not matter; a duplicated name would still
  // appear twice in named and fail.
  named.sort();
  expected.sort();
  EXPECT_EQ(named, expected);
}

// setupUi must leave a root that already has a name as it is, instead of renaming it to "Main".
TEST(MainForm, KeepsAnExistingRootName) {
  QWidget root;
  root.setObjectName(QStringLiteral("Window"));
  Ui_Main ui;
  ui.setupUi(&root);
  EXPECT_EQ(root.objectName(), QStringLiteral("Window"));
}

TEST(MainForm, MainFrameLiesOnTopOfSettingsOnTopOfAbout) {
  MainForm f;
  QList<QWidget*> frames;
  // children() also returns non-widget objects; the cast keeps only frames. Per the table, only
  // the three cards have Main as their direct parent.
  for (QObject* child : f.root.children()) {
    if (auto* w = qobject_cast<QFrame*>(child)) {
      frames << w;
    }
  }
  ASSERT_EQ(frames.size(), 3);  // children() is in stacking order, bottom first
  EXPECT_EQ(frames[0]->objectName(), QStringLiteral("aboutFrame"));
  EXPECT_EQ(frames[1]->objectName(), QStringLiteral("settingsFrame"));
  EXPECT_EQ(frames[2]->objectName(), QStringLiteral("mainFrame"));
  // The window is shown first because childAt skips widgets that are not visible.
  f.root.show();
  // A point of the card that no control covers belongs to the main frame.
  EXPECT_EQ(f.root.childAt(75, 105), f.ui.mainFrame);
  // (150,85) falls inside codeEdit's rectangle. The hit may be the edit or one of its inner
  // children, so ancestry is checked rather than identity.
  QWidget* at_field = f.root.childAt(150, 85);
  ASSERT_NE(at_field, nullptr);
  EXPECT_TRUE(f.ui.mainFrame->isAncestorOf(at_field));
  // Each card fills its own background, so the top card paints over its whole rectangle and hides
  // the cards stacked beneath it.
  for (QFrame* frame : {f.ui.mainFrame, f.ui.settingsFrame, f.ui.aboutFrame}) {
    EXPECT_TRUE(frame->autoFillBackground());
    EXPECT_EQ(frame->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(frame->property("role").toString(), QStringLiteral("card"));
  }
}

TEST(MainForm, TextsTooltipsAndProperties) {
  MainForm f;
  // An empty string stands for no text or no tooltip expected.
  struct Text {
    const char* name;
    const char* text;
    const char* tooltip;
  };
  const Text texts[] = {
      {"nameLabel", "Orvane", ""},
      {"versionLabel", "0.5.2", ""},
      {"btnSettings", "", "Настройки"},
      {"btnMin", "", ""},
      {"btnClose", "", ""},
      {"btnCreate", "", "Создать комнату"},
      {"ipLabel", "255.255.255.255", ""},
      {"statusLabel", "В ЛОББИ", ""},
      {"codeEdit", "", ""},
      {"btnCopy", "", "Скопировать ссылку-приглашение"},
      {"countLabel", "0", ""},
      {"btnExpand", "", "Показать соседей"},
      {"setTitle", "Настройки", ""},
      {"btnSetOk", "", ""},
      {"setThemeLabel", "Режим", ""},
      {"btnTheme", "", "Светлая или тёмная тема"},
      {"setSkinLabel", "Тема", ""},
      {"btnAbout", "", "О программе: версия, лицензии, поддержка проекта"},
      {"aboutTitle", "О программе", ""},
      {"btnOk", "", ""},
      {"versionLabel_2", "Orvane 0.0.0", ""},
      {"creditsLabel", "Qt (GNU LGPL версии 3) для интерфейса.", ""},
      {"btnDonate", "Подкинуть на сервер", ""},
      {"btnMailto", "support@orvane.net", ""},
  };
  for (const auto& t : texts) {
    QWidget* w = f.find(t.name);
    ASSERT_NE(w, nullptr) << t.name;
    // The text stays empty for widgets none of the three casts match; every row here is a label,
    // button or line edit.
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      text = label->text();
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      text = button->text();
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      text = edit->text();
    }
    EXPECT_EQ(text, QString::fromUtf8(t.text)) << t.name;
    EXPECT_EQ(w->toolTip(), QString::fromUtf8(t.tooltip)) << t.name;
  }
  EXPECT_EQ(f.ui.codeEdit->placeholderText(), QStringLiteral("ABC123"));
  EXPECT_TRUE(f.ui.codeEdit->hasFrame());
  EXPECT_EQ(f.ui.codeEdit->alignment(), Qt::AlignCenter);
  EXPECT_EQ(f.ui.ipLabel->alignment(), Qt::AlignCenter);
  EXPECT_EQ(f.ui.countLabel->alignment(), Qt::AlignCenter);
  EXPECT_TRUE(f.ui.btnCopy->isFlat());
  EXPECT_EQ(f.ui.btnCopy->cursor().shape(), Qt::PointingHandCursor);
  // These three keep a toggled state; all other buttons on the form act as plain pushes.
  for (QPushButton* b : {f.ui.btnCreate, f.ui.btnExpand, f.ui.btnTheme}) {
    EXPECT_TRUE(b->isCheckable()) << b->objectName().toStdString();
  }
  for (QPushButton* b : {f.ui.btnSettings, f.ui.btnMin, f.ui.btnClose, f.ui.btnCopy, f.ui.btnSetOk,
                         f.ui.btnAbout, f.ui.btnOk, f.ui.btnDonate, f.ui.btnMailto}) {
    EXPECT_FALSE(b->isCheckable()) << b->objectName().toStdString();
  }
  EXPECT_TRUE(f.ui.creditsLabel->wordWrap());
  for (QFrame* frame : {f.ui.chromeBar, f.ui.chromeLine, f.ui.listLine, f.ui.setBar, f.ui.setLine,
                        f.ui.aboutBar, f.ui.aboutLine}) {
    EXPECT_EQ(frame->frameShape(), QFrame::NoFrame) << frame->objectName().toStdString();
  }
  EXPECT_EQ(f.ui.membersList->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(f.ui.membersList->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  EXPECT_EQ(f.ui.membersList->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(f.ui.membersList->selectionMode(), QAbstractItemView::NoSelection);
  // Asserted first so that the item indexes below are valid.
  ASSERT_EQ(f.ui.skinSelect->count(), 2);
  EXPECT_EQ(f.ui.skinSelect->itemText(0), QStringLiteral("Orvane"));
  EXPECT_EQ(f.ui.skinSelect->itemText(1), QStringLiteral("Windows XP"));
  // QComboBox shows its placeholder text only while no item is current.
  EXPECT_EQ(f.ui.skinSelect->placeholderText(), QStringLiteral("Windows XP"));

  // A missing dynamic property yields an invalid QVariant whose toString is empty, so it fails
  // against any non-empty expected value.
  struct Prop {
    QWidget* widget;
    const char* name;
    const char* value;
  };
  const Prop props[] = {{&f.root, "Theme", "dark"},
                        {&f.root, "Skin", "orvane"},
                        {f.ui.netActivityWidget, "traffic", "off"},
                        {f.ui.statusLabel, "State", "inLobby"},
                        {f.ui.codeEdit, "Mode", "join"}};
  for (const auto& p : props) {
    EXPECT_EQ(p.widget->property(p.name).toString(), QString::fromUtf8(p.value)) << p.name;
  }
}

TEST(MainForm, CopyButtonTakesTheClickOverTheCodeField) {
  MainForm f;
  f.root.show();
  // For {201,75,19,19}, QRect::center gives (210,84) in mainFrame's coordinates, which is also
  // where childAt is asked on mainFrame.
  const QPoint centre = f.ui.btnCopy->geometry().center();
  EXPECT_EQ(f.ui.mainFrame->childAt(centre), f.ui.btnCopy);
  QSignalSpy clicked(f.ui.btnCopy, &QPushButton::clicked);
  // With no position given, QTest clicks the widget's centre. One press-and-release pair emits
  // clicked exactly once.
  QTest::mouseClick(f.ui.btnCopy, Qt::LeftButton);
  EXPECT_EQ(clicked.count(), 1);
}

// Uses a plain QWidget root, since the row form needs no frameless window.
TEST(MemberRowForm, WidgetsTextsAndGeometry) {
  QWidget root;
  Ui_MemberRow row;
  row.setupUi(&root);
  EXPECT_EQ(root.objectName(), QStringLiteral("MemberRow"));
  EXPECT_EQ(root.size(), QSize(321, 36));
  const Expect widgets[] = {
      {"pingWidget", "QWidget", "MemberRow", {80, 15, 6, 6}},
      {"rowIp", "QLabel", "MemberRow", {100, 9, 91, 18}},
      {"pingLabel", "QLabel", "MemberRow", {197, 10, 46, 18}},
      {"pathLabel", "QLabel", "MemberRow", {10, 9, 51, 18}},
      {"roleLabel", "QLabel", "MemberRow", {253, 9, 50, 18}},
      {"btnKick", "QPushButton", "MemberRow", {253, 9, 50, 18}},
  };
  // children() lists objects in creation order, which is also stacking order. roleLabel and
  // btnKick share {253,9,50,18}, and btnKick, created last, lies on top.
  QStringList order;
  for (QObject* child : root.children()) {
    order << child->objectName();
  }
  EXPECT_EQ(order, (QStringList{"pingWidget", "rowIp", "pingLabel", "pathLabel", "roleLabel", "btnKick"}));
  for (const auto& e : widgets) {
    const auto found = root.findChildren<QWidget*>(QString::fromUtf8(e.name));
    ASSERT_EQ(found.size(), 1) << e.name;
    EXPECT_STREQ(found.front()->metaObject()->className(), e.type) << e.name;
    EXPECT_EQ(found.front()->geometry(), e.geometry) << e.name;
  }
  EXPECT_EQ(row.rowIp->text(), QStringLiteral("100.64.0.255"));
  EXPECT_EQ(row.pingLabel->text(), QStringLiteral("999 мс"));
  EXPECT_EQ(row.pathLabel->text(), QStringLiteral("RELAY"));
  EXPECT_EQ(row.roleLabel->text(), QStringLiteral("владелец"));
  EXPECT_EQ(row.btnKick->text(), QStringLiteral("кик"));
  EXPECT_EQ(row.btnKick->toolTip(), QStringLiteral("Выгнать. Комната сменит ключ сети и код приглашения."));
  // The property exists but holds an empty string. Checking isValid separates this from an absent
  // property, whose toString is also empty.
  EXPECT_EQ(row.pingWidget->property("ping").toString(), QString(""));
  EXPECT_TRUE(row.pingWidget->property("ping").isValid());
  for (QLabel* label : {row.rowIp, row.pingLabel, row.pathLabel}) {
    EXPECT_EQ(label->alignment(), Qt::AlignCenter) << label->objectName().toStdString();
  }
  // The role label is right-aligned and vertically centred, unlike the three centred labels above.
  EXPECT_EQ(row.roleLabel->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
}

}  // namespace
}  // namespace orvane::ui
