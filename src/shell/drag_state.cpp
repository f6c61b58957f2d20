/*
 * Turns drag signals into at most one enter per drag, then overs, then a drop or leave, using
 * flags that a drop's data or a settled leave resets.
 */
#include "shell/drag_state.hpp"

namespace velmora::shell {

DragState::OnMotion DragState::motion(int x, int y) {
  // Moving again cancels a leave not yet settled, so the drag goes on without a second enter.
  leave_pending_ = false;
  OnMotion what = OnMotion::Nothing;
  if (!active_) {
    active_ = true;
    entered_ = false;
    dropping_ = false;
    what = OnMotion::RequestData;
  } else if (entered_) {
    what = OnMotion::EmitOver;
  }
  x_ = x;
  y_ = y;
  return what;
}

bool DragState::settle_leave(bool* emit) {
  *emit = false;
  if (!leave_pending_ || dropping_) return false;
  *emit = entered_;
  *this = DragState{};
  return true;
}

void DragState::drop(int x, int y) {
  dropping_ = true;
  x_ = x;
  y_ = y;
}

DragState::OnData DragState::data_received() {
  if (dropping_) {
    *this = DragState{};
    return OnData::EmitDrop;
  }
  if (active_ && !entered_) {
    entered_ = true;
    return OnData::EmitEnter;
  }
  return OnData::Nothing;
}

}  // namespace velmora::shell
