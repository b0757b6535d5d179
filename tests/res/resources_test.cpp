// The compiled-in pictures and sheets: present under their paths, drawable, with the sizes and
// colours the look depends on; the application icon's container; the generator's output.

#include <gtest/gtest.h>
#include <QColor>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QSet>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtEndian>

#include <map>

#include "tests/res/catalogue.h"
#include "tests/res/qss_rules.h"

namespace orvane::test {
namespace {

// Returns an empty array when the file cannot be opened, so a caller's isEmpty check catches a
// missing resource as well as an empty one.
QByteArray read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return {};
  return f.readAll();
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Takes only plain files, by bare name without a path; as a set, the comparisons below fail on an
// extra file as well as on a missing one, whatever the order.
QSet<QString> entries(const QString& dir) {
  const auto list = QDir(dir).entryList(QDir::Files);
  return {list.begin(), list.end()};
}

// Builds every expected icon name: each line glyph in each variant as name-suffix.svg, plus each
// power glyph and each switch. The count of 48 also catches two catalogue entries collapsing into
// one set entry.
TEST(Resources, TreeHoldsExactlyTheCatalogue) {
  QSet<QString> icons;
  for (const auto& g : kLineGlyphs)
    for (const auto& v : kVariants)
      icons.insert(q(g.name + "-" + v.suffix + ".svg"));
  for (const auto& p : kPowerGlyphs)
    icons.insert(q(p.file + ".svg"));
  for (const auto& s : kSwitches)
    icons.insert(q(s + ".svg"));
  EXPECT_EQ(icons.size(), 48);
  EXPECT_EQ(entries(":/icons"), icons);

  QSet<QString> sheets;
  for (const auto& s : kSheets)
    sheets.insert(q(s + ".qss"));
  EXPECT_EQ(entries(":/qss"), sheets);
  // The images directory must hold the application icon and nothing else.
  EXPECT_EQ(entries(":/images"), QSet<QString>{"icon.ico"});
}

TEST(Resources, SheetsAreUtf8TextThatParses) {
  for (const auto& name : kSheets) {
    SCOPED_TRACE(name);
    const auto bytes = read_resource(q(":/qss/" + name + ".qss"));
    ASSERT_FALSE(bytes.isEmpty());
    const auto text = QString::fromUtf8(bytes);
    // A replacement character means some bytes were not valid UTF-8; re-encoding must then give
    // back exactly the bytes that were read.
    EXPECT_FALSE(text.contains(QChar::ReplacementCharacter));
    EXPECT_EQ(text.toUtf8(), bytes);
    std::vector<QssRule> rules;
    ASSERT_NO_THROW(rules = parse_qss(bytes.toStdString()));
    // More than ten rules guards against a sheet that parses but yields almost nothing.
    EXPECT_GT(rules.size(), 10u);
  }
}

// Attributes of the root <svg> and of the first element carrying a stroke.
struct SvgFacts {
  QString width, height, view_box;
  std::map<QString, QString> stroke_attrs;  // of the element that sets the stroke
  bool child_overrides_paint = false;       // a drawing element sets its own fill or stroke
  QStringList circles_r, circles_cx;
};

// Only start elements are examined. The root svg gives the size and view box. Each g with a stroke
// merges its attributes into stroke_attrs, later names overwriting earlier ones. Once such a group
// has been seen, any later element with its own fill or stroke sets child_overrides_paint.
SvgFacts svg_facts(const QByteArray& bytes) {
  SvgFacts f;
  QXmlStreamReader xml(bytes);
  bool in_group = false;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement)
      continue;
    const auto a = xml.attributes();
    const auto name = xml.name().toString();
    if (name == "svg") {
      f.width = a.value("width").toString();
      f.height = a.value("height").toString();
      f.view_box = a.value("viewBox").toString();
    } else if (name == "g" && a.hasAttribute("stroke")) {
      in_group = true;
      for (const auto& attr : a)
        f.stroke_attrs[attr.name().toString()] = attr.value().toString();
    } else {
      if (in_group && (a.hasAttribute("fill") || a.hasAttribute("stroke")))
        f.child_overrides_paint = true;
      // Radii and centres are appended together in document order, so one index addresses the same
      // circle in both lists.
      if (name == "circle") {
        f.circles_r << a.value("r").toString();
        f.circles_cx << a.value("cx").toString();
      }
    }
  }
  // An XML error fails the test, but the facts gathered up to that point are still returned.
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  return f;
}

// Scales the picture to the requested size. The transparent fill leaves unpainted pixels at alpha
// 0, which the corner and coverage checks rely on.
QImage render(const QByteArray& bytes, QSize size) {
  QSvgRenderer r(bytes);
  EXPECT_TRUE(r.isValid());
  QImage img(size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  r.render(&p);
  p.end();
  return img;
}

// Every fully covered pixel must have the stroke colour, and there must be such pixels.
void expect_single_colour(const QImage& img, const std::string& colour) {
  // Only fully opaque pixels count, so antialiased edges that blend into transparency are ignored;
  // each channel may differ from the wanted colour by 2 to allow for rounding.
  const QColor want(q(colour));
  int opaque = 0, wrong = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.alpha() != 255)
        continue;
      ++opaque;
      if (std::abs(c.red() - want.red()) > 2 || std::abs(c.green() - want.green()) > 2 ||
          std::abs(c.blue() - want.blue()) > 2)
        ++wrong;
    }
  // Requiring more than 20 opaque pixels keeps a blank or almost invisible render from passing
  // with zero wrong pixels.
  EXPECT_GT(opaque, 20);
  EXPECT_EQ(wrong, 0);
}

TEST(Resources, LineGlyphsInEveryVariant) {
  for (const auto& g : kLineGlyphs)
    for (const auto& v : kVariants) {
      // Each line glyph has its own pixel size in width and height but always a 24-unit view box,
      // so one path is drawn at any size.
      const auto path = q(":/icons/" + g.name + "-" + v.suffix + ".svg");
      SCOPED_TRACE(path.toStdString());
      const auto bytes = read_resource(path);
      ASSERT_FALSE(bytes.isEmpty());
      const auto f = svg_facts(bytes);
      EXPECT_EQ(f.width, QString::number(g.size));
      EXPECT_EQ(f.height, QString::number(g.size));
      EXPECT_EQ(f.view_box, "0 0 24 24");
      // Map equality means the stroked group carries exactly these five attributes, and no other.
      const std::map<QString, QString> stroke = {
          {"fill", "none"},
          {"stroke", q(v.stroke)},
          {"stroke-width", "1.9"},
          {"stroke-linecap", "round"},
          {"stroke-linejoin", "round"},
      };
      EXPECT_EQ(f.stroke_attrs, stroke);
      EXPECT_FALSE(f.child_overrides_paint);
      // The renderer must read the same size from the file as the attribute check does.
      EXPECT_EQ(QSvgRenderer(bytes).defaultSize(), QSize(g.size, g.size));
      // 96 pixels is four times the view box, which gives the 1.9-unit stroke enough fully covered
      // pixels for the colour check.
      expect_single_colour(render(bytes, {96, 96}), v.stroke);
    }
}

TEST(Resources, PowerGlyphsInEveryColour) {
  for (const auto& p : kPowerGlyphs) {
    const auto path = q(":/icons/" + p.file + ".svg");
    SCOPED_TRACE(path.toStdString());
    const auto bytes = read_resource(path);
    ASSERT_FALSE(bytes.isEmpty());
    const auto f = svg_facts(bytes);
    EXPECT_EQ(f.width, "28");
    EXPECT_EQ(f.height, "28");
    // std::map::at throws when the attribute is missing, and the test framework reports that as a
    // failure.
    EXPECT_EQ(f.stroke_attrs.at("stroke"), q(p.stroke));
    EXPECT_EQ(f.stroke_attrs.at("stroke-width"), "2.3");
    EXPECT_EQ(f.stroke_attrs.at("fill"), "none");
    // 112 is four times the 28-pixel size.
    expect_single_colour(render(bytes, {112, 112}), p.stroke);
  }
}

TEST(Resources, ThemeSwitchesArePillsWithTheKnobOnTheirSide) {
  for (const auto& name : kSwitches) {
    SCOPED_TRACE(name);
    const auto bytes = read_resource(q(":/icons/" + name + ".svg"));
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_EQ(QSvgRenderer(bytes).defaultSize(), QSize(34, 18));
    const auto f = svg_facts(bytes);
    EXPECT_EQ(f.view_box, "0 0 34 18");
    // The knob is the one circle of radius 7: right end by night, left end by day.
    const auto knob = f.circles_r.indexOf("7");
    ASSERT_GE(knob, 0);
    EXPECT_EQ(f.circles_r.count("7"), 1);
    // A name containing "dark" is the night switch.
    const bool night = name.find("dark") != std::string::npos;
    // The view box is 34 wide, so a knob centre at 25 or at 9 lies 9 units from the right or the
    // left end.
    EXPECT_EQ(f.circles_cx[knob].toDouble(), night ? 25.0 : 9.0);

    // 136×72 is four times 34×18, so each unit of the view box is 4 pixels.
    const auto img = render(bytes, {136, 72});
    // A pill: opaque in the middle of each end, clear in the corners.
    EXPECT_EQ(img.pixelColor(68, 2).alpha(), 255);
    EXPECT_EQ(img.pixelColor(1, 1).alpha(), 0);
    EXPECT_EQ(img.pixelColor(134, 70).alpha(), 0);
    // The knob's rim (inside the knob, outside its sun or moon) differs from the track
    // at the mirrored place on the other end.
    const int knob_x = night ? 126 : 10, track_x = night ? 10 : 126;
    EXPECT_NE(img.pixelColor(knob_x, 36), img.pixelColor(track_x, 36));
    EXPECT_EQ(img.pixelColor(knob_x, 36).alpha(), 255);
  }
}

struct IcoEntry {
  int size;
  QByteArray png;
};

// Reads the ICO header (reserved 0, type 1, image count) and the 16-byte directory entries after
// it. When the data is too short or a payload would run past the end, it fails and returns the
// entries read so far.
std::vector<IcoEntry> parse_ico(const QByteArray& data) {
  std::vector<IcoEntry> out;
  const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(data.constData() + at); };
  const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(data.constData() + at); };
  EXPECT_GE(data.size(), 6);
  if (data.size() < 6)
    return out;
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);  // icon, not cursor
  const int count = u16(4);
  EXPECT_GE(data.size(), 6 + 16 * count);
  // The whole directory must fit before any entry is read.
  if (data.size() < 6 + 16 * count)
    return out;
  // The first payload must start right after the directory, e.g. at 6 + 16 × 9 = 150 for nine
  // images, and each later payload where the previous one ended.
  qint64 expected_offset = 6 + 16 * count;
  for (int i = 0; i < count; ++i) {
    const int at = 6 + 16 * i;
    // QByteArray's bytes are char, which may be signed; casting to quint8 keeps widths up to 255
    // positive. A stored 0 stands for 256.
    const int w = static_cast<quint8>(data[at]), h = static_cast<quint8>(data[at + 1]);
    EXPECT_EQ(w, h);
    EXPECT_EQ(u16(at + 4), 1);   // planes
    EXPECT_EQ(u16(at + 6), 32);  // bits per pixel
    const quint32 size = u32(at + 8), offset = u32(at + 12);
    // Payloads follow the directory back to back, inside the file.
    EXPECT_EQ(offset, expected_offset);
    // The sum is taken in 64 bits, so a large offset plus size cannot wrap around.
    EXPECT_LE(qint64(offset) + size, data.size());
    if (qint64(offset) + size > data.size())
      return out;
    expected_offset = offset + size;
    out.push_back({w == 0 ? 256 : w, data.mid(offset, size)});
  }
  // The last payload must end exactly at the end of the file, leaving no trailing bytes.
  EXPECT_EQ(expected_offset, data.size());
  return out;
}

TEST(Resources, ApplicationIconHoldsNinePngSizes) {
  const auto data = read_resource(":/images/icon.ico");
  const auto images = parse_ico(data);
  std::vector<int> sizes;
  for (const auto& e : images) {
    sizes.push_back(e.size);
    SCOPED_TRACE(e.size);
    // 33 bytes cover the 8-byte PNG signature, the IHDR length and type, its 13 data bytes and its
    // CRC, which the reads below need.
    ASSERT_GE(e.png.size(), 33);
    EXPECT_TRUE(e.png.startsWith("\x89PNG\r\n\x1a\n"));
    // After the 8-byte signature and the 4-byte length comes the chunk type at 12. The big-endian
    // width and height follow at 16 and 20, then bit depth at 24 and colour type at 25.
    EXPECT_EQ(e.png.mid(12, 4), "IHDR");
    EXPECT_EQ(qFromBigEndian<quint32>(e.png.constData() + 16), quint32(e.size));
    EXPECT_EQ(qFromBigEndian<quint32>(e.png.constData() + 20), quint32(e.size));
    EXPECT_EQ(int(e.png[24]), 8);  // bit depth
    EXPECT_EQ(int(e.png[25]), 6);  // RGBA: 32 bits a pixel
    const auto img = QImage::fromData(e.png, "PNG");
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(e.size, e.size));
    EXPECT_TRUE(img.hasAlphaChannel());
    // A round picture: clear corners, solid middle.
    EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
    // The probe sits just above the bottom middle: for 256 it is (128, 238), for 16 it is (8, 13).
    EXPECT_EQ(img.pixelColor(e.size / 2, e.size - 2 - e.size / 16).alpha(), 255);
  }
  // Sizes must match the catalogue in the directory's order, not just as a set.
  EXPECT_EQ(sizes, kIconSizes);

  // Qt's own ICO reader must see the same nine images and decode the first.
  QImageReader reader(":/images/icon.ico");
  EXPECT_EQ(reader.imageCount(), 9);
  EXPECT_FALSE(reader.read().isNull());
}

// --- the generator -----------------------------------------------------------------------

struct Run {
  int exit_code;
  QString err;
};

// Runs the generator script under the configured interpreter. After 60 seconds it is killed and
// the wait counts as a failure. A crash or kill gives exit code -1, so it cannot pass as a normal
// exit 0.
Run run_generator(const QStringList& args) {
  QProcess p;
  p.start(ORVANE_PYTHON, QStringList{ORVANE_SOURCE_DIR "/tools/gen_assets.py"} + args);
  const bool finished = p.waitForFinished(60000);
  if (!finished)
    p.kill();
  EXPECT_TRUE(finished);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
          QString::fromUtf8(p.readAllStandardError())};
}

TEST(Generator, ReproducesTheCommittedFilesByteForByte) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  // The generator writes into an empty temporary directory, so every file found below is one it
  // made in this run.
  const auto run = run_generator({"--out", out.path()});
  ASSERT_EQ(run.exit_code, 0) << run.err.toStdString();

  const QString res = ORVANE_SOURCE_DIR "/res";
  int compared = 0;
  // The walk starts from the output and goes into subdirectories. Each generated file must exist
  // under res at the same relative path with identical bytes; the count then ties the output to
  // the expected set.
  QDirIterator it(out.path(), QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const auto path = it.next();
    const auto rel = QDir(out.path()).relativeFilePath(path);
    SCOPED_TRACE(rel.toStdString());
    QFile made(path), kept(res + "/" + rel);
    ASSERT_TRUE(made.open(QIODevice::ReadOnly));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << "generated file is not committed";
    EXPECT_EQ(made.readAll(), kept.readAll()) << "committed file differs from generator output";
    ++compared;
  }
  // 48 pictures, the icon, the composed XP sheet and the collection file.
  EXPECT_EQ(compared, 51);
}

TEST(Generator, FailsLoudlyWithoutItsSourceSheets) {
  QTemporaryDir out, empty_src;
  ASSERT_TRUE(out.isValid() && empty_src.isValid());
  // An empty source directory leaves the generator without its sheets. It must exit non-zero, name
  // dark.qss on standard error and write nothing.
  const auto run = run_generator({"--out", out.path(), "--src", empty_src.path()});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_TRUE(run.err.contains("dark.qss")) << run.err.toStdString();
  // Nothing half-written is left behind.
  EXPECT_TRUE(QDir(out.path()).isEmpty());
}

}  // namespace
}  // namespace orvane::test
