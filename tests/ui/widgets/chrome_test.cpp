/*
 * Tests the window chrome helpers and the Frameless window. CountingStyle records polish calls per
 * widget, so tests can tell whether set_dyn_prop and repolish polished a widget again. The other
 * tests check ping dots, plain-text labels, the rounded mask and its rebuilds, left-button
 * dragging, minimise and close wiring, and bring_to_front.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>

#include <map>
#include <optional>

#include "ui/widgets/chrome.h"
#include "ui/widgets/frameless.h"

namespace orvane::ui {
namespace {

// Counts polish calls per widget, so a test can see whether a widget was re-polished.
class CountingStyle : public QProxyStyle {
 public:
  // Wraps the Fusion style, so widgets are still really polished while calls are counted.
  CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  void polish(QWidget* widget) override {
    ++polished[widget];
    QProxyStyle::polish(widget);
  }
  using QProxyStyle::polish;
  // Polish count per widget; operator[] makes an unseen widget read as zero.
  std::map<QWidget*, int> polished;
};

TEST(SetDynProp, RepolishesOnlyWhenTheValueChanges) {
  CountingStyle style;
  QWidget widget;
  widget.setStyle(&style);
  // Clears the polish done by setStyle itself, so each step's count starts from zero.
  style.polished.clear();

  struct Step {
    QVariant value;
    int polishes_after;
  };
  // "" on a widget that never had the property counts as a change; repeats cost nothing.
  const Step steps[] = {
      {QString(""), 1},           {QString(""), 1}, {QStringLiteral("both"), 2}, {QStringLiteral("both"), 2},
      {QStringLiteral("off"), 3}, {QString(""), 4}};
  for (const auto& step : steps) {
    set_dyn_prop(&widget, "traffic", step.value);
    // The property is stored on every step, whether or not the value changed.
    EXPECT_EQ(widget.property("traffic"), step.value);
    EXPECT_EQ(style.polished[&widget], step.polishes_after) << step.value.toString().toStdString();
  }
}

TEST(Repolish, PolishesEveryDescendant) {
  CountingStyle style;
  QWidget root;
  auto* frame = new QWidget(&root);
  auto* label = new QLabel(frame);
  auto* button = new QPushButton(frame);
  for (QWidget* w : {&root, frame, static_cast<QWidget*>(label), static_cast<QWidget*>(button)}) {
    w->setStyle(&style);
  }
  style.polished.clear();
  // Only the descendants' counts are checked, not root's own.
  repolish(&root);
  EXPECT_EQ(style.polished[frame], 1);
  EXPECT_EQ(style.polished[label], 1);
  EXPECT_EQ(style.polished[button], 1);
}

TEST(ApplyPing, SetsBucketTooltipAndStyledBackground) {
  struct Case {
    std::optional<double> ms;
    const char* bucket;
    const char* tooltip;
  };
  // Buckets split at 80 and 160 ms with the lower bound inclusive: 79.9 falls in 0-80 and 80.0 in
  // 80-160, 5000 still lands in 160-999, and no value gives an empty bucket.
  const Case cases[] = {{std::nullopt, "", "нет данных"},        {0.0, "0-80", "хорошее соединение"},
                        {79.9, "0-80", "хорошее соединение"},    {80.0, "80-160", "среднее соединение"},
                        {159.0, "80-160", "среднее соединение"}, {160.0, "160-999", "высокий пинг"},
                        {5000.0, "160-999", "высокий пинг"}};
  QWidget dot;
  for (const auto& c : cases) {
    apply_ping(&dot, c.ms);
    // The styled-background attribute is checked after every call.
    EXPECT_TRUE(dot.testAttribute(Qt::WA_StyledBackground));
    EXPECT_EQ(dot.property("ping").toString(), QString::fromUtf8(c.bucket));
    EXPECT_EQ(dot.toolTip(), QString::fromUtf8(c.tooltip));
  }
}

TEST(SetPlain, ShowsMarkupAsText) {
  QLabel label;
  label.setTextFormat(Qt::RichText);
  // set_plain switches the label to plain text, so the tags show literally.
  set_plain(&label, QStringLiteral("<b>100.64.0.1</b>"));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  EXPECT_EQ(label.text(), QStringLiteral("<b>100.64.0.1</b>"));
  set_plain(&label, QString());
  EXPECT_EQ(label.text(), QString(""));
}

TEST(Frameless, IsAFramelessTranslucentStyledWindow) {
  Frameless window;
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::Window));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(window.testAttribute(Qt::WA_StyledBackground));
  // The default corner radius is 20.
  EXPECT_EQ(window.corner_radius(), 20);
}

TEST(Frameless, MaskIsRoundedAndRebuiltOnlyWhenNeeded) {
  Frameless window;
  window.show();  // a hidden window gets its resize events only when shown
  window.resize(321, 111);
  const int builds = window.mask_builds();
  // With radius 20 the corner points lie outside the mask, while the middle and the middle of the
  // top edge stay inside.
  EXPECT_FALSE(window.mask().contains(QPoint(0, 0)));  // the corner is cut
  EXPECT_FALSE(window.mask().contains(QPoint(320, 110)));
  EXPECT_TRUE(window.mask().contains(QPoint(160, 55)));
  EXPECT_TRUE(window.mask().contains(QPoint(160, 0)));  // the straight top edge stays

  window.set_corner_radius(20);
  EXPECT_EQ(window.mask_builds(), builds);  // same radius: nothing happens

  window.set_corner_radius(7);
  EXPECT_EQ(window.mask_builds(), builds + 1);
  EXPECT_EQ(window.corner_radius(), 7);
  // At radius 7 the point (6, 6) lies inside the smaller curve, while (0, 0) is still cut.
  EXPECT_TRUE(window.mask().contains(QPoint(6, 6)));
  EXPECT_FALSE(window.mask().contains(QPoint(0, 0)));

  window.resize(321, 200);
  // A resize rebuilds the mask once more for the new height.
  EXPECT_EQ(window.mask_builds(), builds + 2);
  EXPECT_TRUE(window.mask().contains(QPoint(160, 190)));
}

TEST(Frameless, LeftButtonDragMovesTheWindow) {
  Frameless window;
  window.resize(321, 111);
  window.move(100, 100);
  window.show();
  const QPoint start = window.frameGeometry().topLeft();
  const QPointF local(50, 50);
  const QPointF global = QPointF(start) + local;

  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &press);
  // The accepted press records where the drag starts.
  EXPECT_TRUE(press.isAccepted());
  QMouseEvent move(QEvent::MouseMove, local, global + QPointF(30, 20), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&window, &move);
  // The window moves by the same (30, 20) that the cursor moved.
  EXPECT_EQ(window.frameGeometry().topLeft(), start + QPoint(30, 20));

  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(&window, &release);
  // After the release a move with the button held (no press recorded) does not drag.
  QMouseEvent stray(QEvent::MouseMove, local, global + QPointF(90, 90), Qt::NoButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&window, &stray);
  EXPECT_EQ(window.frameGeometry().topLeft(), start + QPoint(30, 20));

  // A right-button press starts no drag.
  QMouseEvent right(QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&window, &right);
  QMouseEvent right_move(QEvent::MouseMove, local, global + QPointF(5, 5), Qt::NoButton, Qt::RightButton,
                         Qt::NoModifier);
  QApplication::sendEvent(&window, &right_move);
  // Still at the first drag's end: neither the stray move nor the right-button drag moved the
  // window.
  EXPECT_EQ(window.frameGeometry().topLeft(), start + QPoint(30, 20));
}

TEST(Frameless, PlainWiringMinimisesAndCloses) {
  Frameless window;
  auto* min = new QPushButton(&window);
  auto* close = new QPushButton(&window);
  window.wire_minimize(min);
  window.wire_close(close);
  window.show();
  min->click();
  EXPECT_TRUE(window.windowState().testFlag(Qt::WindowMinimized));
  close->click();
  // Clicking the close button hides the window.
  EXPECT_FALSE(window.isVisible());
}

TEST(BringToFront, ShowsAHiddenOrMinimisedWindowNormally) {
  Frameless window;
  bring_to_front(&window);
  EXPECT_TRUE(window.isVisible());
  window.showMinimized();
  bring_to_front(&window);
  EXPECT_TRUE(window.isVisible());
  // A minimised window is restored to normal, not only made visible.
  EXPECT_FALSE(window.windowState().testFlag(Qt::WindowMinimized));
  window.hide();
  bring_to_front(&window);
  EXPECT_TRUE(window.isVisible());
  bring_to_front(nullptr);  // never fails
}

}  // namespace
}  // namespace orvane::ui
