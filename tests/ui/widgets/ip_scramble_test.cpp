/*
 * Drives IpScramble by hand through tick(), with a deterministic value source, to check landing
 * octet by octet, endless rolling, restarts and stopping. Scene owns the label and the animation,
 * counts settle callbacks, and after every tick asserts that the label still parses as four
 * octets. The last test leaves the ticks to the animation's own timer.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include <string>

#include "tests/support/qt_wait.h"
#include "ui/model/decisions.h"
#include "ui/widgets/ip_scramble.h"
#include "ui/widgets/qt_text.h"

namespace orvane::ui {
namespace {

// A scrambler with a predictable random source and a settle counter.
struct Scene {
  // Declared before anim, as are settled and next, so all three are built before anim captures
  // them and are destroyed after it.
  QLabel label;
  int settled = 0;
  int next = 0;
  // Arguments: the label, nullptr, a 120 ms interval, the settle callback and the value source.
  // The source yields 37, 74, 111, 148, 185, 222, then 3 (259 % 256), 40 and so on, always within
  // 0..255.
  IpScramble anim{&label, nullptr, 120, [this] { ++settled; }, [this] { return (next += 37) % 256; }};

  QString text() const { return label.text(); }
  // An ASSERT inside this void helper returns only from the helper, so the calling test carries on
  // after a failed frame.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      anim.tick();
      ASSERT_TRUE(parse_octets(utf8(label.text()))) << "frame is no address: " << utf8(label.text());
    }
  }
};

// Four octets take four ticks each: three random values, then the settled value, for 16 ticks in
// total. The settle callback fires once, on the last tick.
TEST(IpScramble, LandingTakesExactlySixteenTicksAndSettlesOnce) {
  Scene s;
  s.label.setText(QStringLiteral("203.0.113.5"));
  // The /16 suffix is dropped: the landed text is the bare address.
  s.anim.morph_to(QStringLiteral("100.64.0.7/16"));
  EXPECT_EQ(s.text(), QStringLiteral("203.0.113.5"));  // the first change shows one interval later
  EXPECT_TRUE(s.anim.active());
  EXPECT_TRUE(s.anim.timer().isActive());
  EXPECT_EQ(s.anim.timer().interval(), 120);

  const char* settled_prefixes[] = {"100.", "100.64.", "100.64.0.", "100.64.0.7"};
  for (int octet = 0; octet < 4; ++octet) {
    s.ticks(4);  // three random values, then the octet settles
    EXPECT_TRUE(s.text().startsWith(QString::fromUtf8(settled_prefixes[octet]))) << utf8(s.text());
    EXPECT_EQ(s.settled, octet == 3 ? 1 : 0);
  }
  EXPECT_EQ(s.text(), QStringLiteral("100.64.0.7"));
  EXPECT_FALSE(s.anim.active());
  EXPECT_FALSE(s.anim.timer().isActive());
  // Ticks after landing change neither the text nor the settle count.
  s.ticks(5);
  EXPECT_EQ(s.settled, 1);
  EXPECT_EQ(s.text(), QStringLiteral("100.64.0.7"));
}

// After 15 ticks the first three octets have settled (12 ticks), while the last has had only three
// random values.
TEST(IpScramble, FifteenTicksAreNotEnough) {
  Scene s;
  s.label.setText(QStringLiteral("1.2.3.4"));
  s.anim.morph_to(QStringLiteral("5.6.7.8"));
  s.ticks(15);
  EXPECT_EQ(s.settled, 0);
  EXPECT_TRUE(s.anim.active());
  EXPECT_TRUE(s.text().startsWith(QStringLiteral("5.6.7.")));
}

// When the trimmed target equals what is shown, or the label holds no address (empty or an
// ellipsis), the address is shown at once. There is no animation and no settle callback, even
// after 20 ticks.
TEST(IpScramble, MorphToTheShownAddressOrFromNoAddressShowsItAtOnce) {
  struct Case {
    const char* shown;
    const char* target;
    const char* expected;
  };
  const Case cases[] = {{"100.64.0.7", "100.64.0.7/16", "100.64.0.7"},
                        {"", "100.64.0.7", "100.64.0.7"},
                        {"…", " 10.0.0.1 ", "10.0.0.1"}};
  for (const auto& c : cases) {
    Scene s;
    s.label.setText(QString::fromUtf8(c.shown));
    s.anim.morph_to(QString::fromUtf8(c.target));
    EXPECT_EQ(s.text(), QString::fromUtf8(c.expected)) << c.shown;
    EXPECT_FALSE(s.anim.active());
    s.ticks(20);
    EXPECT_EQ(s.settled, 0) << c.shown;
  }
}

// In s, 6 ticks plus 10 more add up to 16, which proves the repeated morph_to kept the progress.
// In t, a new target restarts the landing from the current frame and needs a full 16 ticks more.
TEST(IpScramble, MorphToSameTargetIsIgnoredAndAnotherRestartsFromTheFrame) {
  Scene s;
  s.label.setText(QStringLiteral("1.2.3.4"));
  s.anim.morph_to(QStringLiteral("5.6.7.8"));
  s.ticks(6);
  s.anim.morph_to(QStringLiteral("5.6.7.8"));  // already landing there: progress kept
  s.ticks(10);
  EXPECT_EQ(s.settled, 1);
  EXPECT_EQ(s.text(), QStringLiteral("5.6.7.8"));

  Scene t;
  t.label.setText(QStringLiteral("1.2.3.4"));
  t.anim.morph_to(QStringLiteral("5.6.7.8"));
  t.ticks(6);
  const QString frame = t.text();
  t.anim.morph_to(QStringLiteral("9.9.9.9"));
  EXPECT_EQ(t.text(), frame);  // lands from the frame on screen
  t.ticks(15);
  EXPECT_EQ(t.settled, 0);
  t.ticks(1);
  EXPECT_EQ(t.settled, 1);
  EXPECT_EQ(t.text(), QStringLiteral("9.9.9.9"));
}

// roll() with no argument starts from the label's text. A non-address target is ignored, so the
// roll goes on.
TEST(IpScramble, MorphToNonAddressChangesNothing) {
  Scene s;
  s.label.setText(QStringLiteral("1.2.3.4"));
  s.anim.roll();
  s.anim.morph_to(QStringLiteral("не адрес"));
  EXPECT_TRUE(s.anim.active());
  s.ticks(40);
  EXPECT_TRUE(s.anim.active());  // still rolling
  EXPECT_EQ(s.settled, 0);
}

// Each roll tick replaces the next octet in turn. The first tick changes only the first octet, the
// second only the second, and the third leaves the first two as they were. The roll never settles.
TEST(IpScramble, RollStartsFromTheLabelOrFromIpAndNeverEnds) {
  Scene s;
  s.anim.roll(QStringLiteral("203.0.113.5"));
  EXPECT_EQ(s.text(), QStringLiteral("203.0.113.5"));  // drawn at once
  EXPECT_TRUE(s.anim.active());
  EXPECT_TRUE(s.anim.timer().isActive());
  s.ticks(1);
  EXPECT_TRUE(s.text().endsWith(QStringLiteral(".0.113.5")));
  EXPECT_NE(s.text(), QStringLiteral("203.0.113.5"));
  s.ticks(1);
  const QString after_two = s.text();
  s.anim.roll(QStringLiteral("9.9.9.9"));  // rolling already: nothing changes
  EXPECT_EQ(s.text(), after_two);
  s.ticks(1);  // the third octet is next, the roll was not restarted
  EXPECT_EQ(s.text().section(QLatin1Char('.'), 0, 1), after_two.section(QLatin1Char('.'), 0, 1));
  EXPECT_TRUE(s.text().endsWith(QStringLiteral(".5")));
  s.ticks(100);
  EXPECT_TRUE(s.anim.active());
  EXPECT_EQ(s.settled, 0);

  // When the label already holds an address, that address wins over the argument.
  Scene from_label;
  from_label.label.setText(QStringLiteral("10.1.2.3"));
  from_label.anim.roll(QStringLiteral("203.0.113.5"));
  EXPECT_EQ(from_label.text(), QStringLiteral("10.1.2.3"));
}

// An empty string, or an out-of-range octet such as 256, starts nothing.
TEST(IpScramble, RollWithoutAnyAddressDoesNothing) {
  Scene s;
  s.anim.roll(QStringLiteral(""));
  EXPECT_FALSE(s.anim.active());
  EXPECT_EQ(s.text(), QString());
  s.anim.roll(QStringLiteral("256.0.0.1"));
  EXPECT_FALSE(s.anim.active());
}

// roll() during a landing keeps the current frame and rolls on from it. stop() freezes the last
// frame, and later ticks leave it unchanged.
TEST(IpScramble, RollDuringALandingRollsFromTheFrameAndStopKeepsIt) {
  Scene s;
  s.label.setText(QStringLiteral("1.2.3.4"));
  s.anim.morph_to(QStringLiteral("5.6.7.8"));
  s.ticks(5);
  const QString frame = s.text();
  s.anim.roll();
  EXPECT_EQ(s.text(), frame);
  s.ticks(40);
  EXPECT_EQ(s.settled, 0);
  s.anim.stop();
  const QString last = s.text();
  EXPECT_FALSE(s.anim.active());
  EXPECT_FALSE(s.anim.timer().isActive());
  s.ticks(3);
  EXPECT_EQ(s.text(), last);
}

// A 1 ms interval and no value source, so the animation's default source and its real timer run.
// process_until pumps events until the single settle arrives.
TEST(IpScramble, ItsOwnTimerDrivesTheLanding) {
  QLabel label(QStringLiteral("1.2.3.4"));
  int settled = 0;
  IpScramble anim(&label, nullptr, 1, [&] { ++settled; });
  anim.morph_to(QStringLiteral("100.64.0.7"));
  ASSERT_TRUE(testing::process_until([&] { return settled > 0; }));
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(label.text(), QStringLiteral("100.64.0.7"));
}

}  // namespace
}  // namespace orvane::ui
