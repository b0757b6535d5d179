/*
 * Frameless rounded window. A mask is cut from the current rectangle and radius and rebuilt at
 * each resize and radius change. Dragging is driven by an offset stored at a left press and
 * cleared at release.
 */
#include "ui/widgets/frameless.h"

#include <QAbstractButton>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>

#include "ui/widgets/resources.h"

namespace orvane::ui {

Frameless::Frameless(QWidget* parent) : QWidget(parent) {
  ensure_resources();  // the window icon and the sheets
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  // The window itself is transparent; the rounded card painted by the style sheet shows.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_StyledBackground);
  rebuild_mask();
}

void Frameless::set_corner_radius(int radius) {
  if (radius == radius_) {
    return;
  }
  radius_ = radius;
  rebuild_mask();
}

void Frameless::wire_minimize(QAbstractButton* button) {
  connect(button, &QAbstractButton::clicked, this, &QWidget::showMinimized);
}

void Frameless::wire_close(QAbstractButton* button) {
  connect(button, &QAbstractButton::clicked, this, &QWidget::close);
}

void Frameless::rebuild_mask() {
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius_, radius_);
  // The rounded path is flattened to a polygon, so the cut follows pixel steps rather than a
  // smooth curve.
  setMask(QRegion(path.toFillPolygon().toPolygon()));
  ++mask_builds_;
}

void Frameless::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  rebuild_mask();
}

void Frameless::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // This is the offset from the window's top-left to the cursor. With the window at (100,100)
    // and a press at (130,110), the offset is (30,10); a move to (200,300) then places the window
    // at (170,290).
    drag_offset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void Frameless::mouseMoveEvent(QMouseEvent* event) {
  if ((event->buttons() & Qt::LeftButton) && drag_offset_) {
    move(event->globalPosition().toPoint() - *drag_offset_);
    event->accept();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void Frameless::mouseReleaseEvent(QMouseEvent* event) {
  drag_offset_.reset();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace orvane::ui
