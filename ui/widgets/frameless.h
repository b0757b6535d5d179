#pragma once

#include <QPoint>
#include <QWidget>

#include <optional>

class QAbstractButton;

namespace orvane::ui {

// Base of the one application window: no system frame, rounded corners cut by a mask (style
// sheets cannot cut a window), dragged with the mouse anywhere a child control does not take.
class Frameless : public QWidget {
  Q_OBJECT

 public:
  explicit Frameless(QWidget* parent = nullptr);

  [[nodiscard]] int corner_radius() const { return radius_; }
  // Must match the card's border radius in the active sheet, or unpainted corners show.
  void set_corner_radius(int radius);
  // How many times the mask was built; lets callers see that an unchanged radius costs nothing.
  [[nodiscard]] int mask_builds() const { return mask_builds_; }

  // Plain wiring for windows without their own handling: minimise and close.
  void wire_minimize(QAbstractButton* button);
  void wire_close(QAbstractButton* button);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void rebuild_mask();

  int radius_ = 20;
  int mask_builds_ = 0;
  std::optional<QPoint> drag_offset_;
};

}  // namespace orvane::ui
