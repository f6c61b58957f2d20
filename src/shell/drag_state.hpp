#pragma once
// The drag-and-drop state of the main window, without any GTK type. GTK reports motion, leave,
// drop and the dragged data in an order that needs care: the paths are only known after a data
// request, a leave arrives right before every drop, and a drop's data comes after the drop.
namespace velmora::shell {

class DragState {
 public:
  enum class OnMotion { RequestData, EmitOver, Nothing };
  enum class OnData { EmitEnter, EmitDrop, Nothing };

  // The pointer moved over the window at (x, y).
  OnMotion motion(int x, int y);
  // GTK left the window; settle_leave() decides once the loop is idle.
  void leave() { leave_pending_ = true; }
  // True when the leave was a real one (no drop followed): the page is told when it had been
  // told of the enter. The state is reset either way.
  bool settle_leave(bool* emit);
  // The user dropped at (x, y); the data is requested next.
  void drop(int x, int y);
  // The dragged paths arrived.
  OnData data_received();

  int x() const { return x_; }
  int y() const { return y_; }

 private:
  bool active_ = false, entered_ = false, dropping_ = false, leave_pending_ = false;
  int x_ = 0, y_ = 0;
};

}  // namespace velmora::shell
