/*
 * Runs ImGui frames in a private context with simulated input and keeps a copy of what the last
 * frame drew. frame() is the core: click and press set an input state and call it once per state,
 * so ImGui sees the change between frames. items, texts and find read the copy it leaves.
 */
#include "ui/headless.hpp"

namespace quimbo::ui {

Headless::Headless(ImVec2 display, float pixels_per_point) {
  previous_ = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = display;
  io.DisplayFramebufferScale = {pixels_per_point, pixels_per_point};
  io.DeltaTime = 1.0f / 60.0f;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;  // ImGuiKey values index KeysDown
}

Headless::~Headless() {
  ImGui::DestroyContext(ctx_);
  ImGui::SetCurrentContext(previous_);
}

void Headless::frame(const std::function<void()>& body) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  if (!io.Fonts->IsBuilt()) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Called only for its side effect of building the atlas, which NewFrame requires; the pixels
    // are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ImGui::NewFrame();
  if (body) body();
  ImGui::Render();
  // Copied because the next NewFrame empties the live list. Pointers returned by find() last only
  // until the next frame.
  items_ = drawn_items();
}

void Headless::move_to(ImVec2 pos) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().MousePos = pos;
}

void Headless::click(ImVec2 pos, const std::function<void()>& body) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = pos;
  // The first frame lets ImGui register the hover before the button goes down; a default ImGui
  // button reports its click in the third, on release.
  frame(body);
  io.MouseDown[0] = true;
  frame(body);
  io.MouseDown[0] = false;
  frame(body);
}

void Headless::press(ImGuiKey key, const std::function<void()>& body) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[key] = true;
  frame(body);
  io.KeysDown[key] = false;
  frame(body);
}

std::vector<std::string> Headless::texts() const {
  std::vector<std::string> out;
  for (const DrawnItem& i : items_)
    if (!i.text.empty()) out.push_back(i.text);
  return out;
}

const DrawnItem* Headless::find(const std::string& text) const {
  for (const DrawnItem& i : items_)
    if (i.text == text) return &i;
  return nullptr;
}

ImDrawData* Headless::draw_data() const { return ImGui::GetDrawData(); }

}  // namespace quimbo::ui
