// Driving ImGui frames without a window or a GPU: a context of its own with a built font atlas
// and a fixed display size, fed with pointer events. The tests and the frame benchmark use it
// to run the real App frame by frame and read what each frame drew.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <imgui.h>

#include "ui/fonts.hpp"

namespace quimbo::ui {

class Headless {
 public:
  explicit Headless(ImVec2 display = {608, 540}, float pixels_per_point = 1.0f);
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // One frame: NewFrame, BODY, Render. The atlas is built before the first frame.
  void frame(const std::function<void()>& body);
  // Pointer: a move, then a press and a release over three frames, each running BODY.
  void move_to(ImVec2 pos);
  void click(ImVec2 pos, const std::function<void()>& body);
  // Keyboard: KEY pressed in one frame and released in the next, each running BODY.
  void press(ImGuiKey key, const std::function<void()>& body);

  // What the last frame drew (texts of labels, buttons, rows, with their rectangles).
  const std::vector<DrawnItem>& items() const { return items_; }
  std::vector<std::string> texts() const;
  const DrawnItem* find(const std::string& text) const;  // first item with this text
  ImDrawData* draw_data() const;

  ImGuiContext* context() const { return ctx_; }

 private:
  ImGuiContext* ctx_ = nullptr;
  ImGuiContext* previous_ = nullptr;
  std::vector<DrawnItem> items_;
};

}  // namespace quimbo::ui
