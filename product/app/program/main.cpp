// The process entry: the one fixed-size main window, its event loop and the exit code.
//
//   quimbo [AUDIO_FILE]
//
// The first argument, if any, is loaded as the input audio; later arguments are ignored.
// Exit code 0 after the window has closed; 1 after "Error: ..." when the window cannot start.
#include <algorithm>
#include <atomic>
#include <vector>
#include <cstdio>
#include <optional>
#include <string>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "app/app.hpp"
#include "app/layout.hpp"
#include "app/store_import.hpp"
#include "app/worker_services.hpp"
#include "dialogs.hpp"
#include "ui/assets.hpp"
#include "ui/fonts.hpp"
#include "ui/icon.hpp"

namespace {

// The starting text is what gets printed if GLFW fails without reporting an error.
std::string g_glfw_error = "the window system could not be started";
// Atomic because a repaint may be requested from another thread.
std::atomic<bool> g_repaint{false};
// Set only while the main loop can use the app; on_drop ignores files at other times.
quimbo::app::App* g_app = nullptr;

void on_glfw_error(int, const char* description) { g_glfw_error = description ? description : "unknown error"; }

// GLFW calls this from inside its event functions, so on the main thread and between app updates.
void on_drop(GLFWwindow*, int count, const char** paths) {
  if (!g_app) return;
  for (int i = 0; i < count; ++i)
    if (paths[i]) g_app->dropped.emplace_back(paths[i]);
}

// The widgets hand over premultiplied pixels; ImGui's OpenGL back end blends straight alpha, so
// the colours are divided by their alpha once, here.
ImTextureID make_texture(const std::uint8_t* premultiplied, int width, int height) {
  std::vector<std::uint8_t> rgba(premultiplied, premultiplied + static_cast<std::size_t>(width * height * 4));
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    // Alpha 0 would divide by zero, and alpha 255 needs no change.
    if (a == 0 || a == 255) continue;
    // Adding a / 2 rounds to nearest: colour 64 at alpha 128 gives (16,320 + 64) / 128 = 128. The
    // cap covers a colour larger than its alpha: 130 at 128 would come to 259.
    for (int k = 0; k < 3; ++k) rgba[i + k] = static_cast<std::uint8_t>(std::min(255u, (rgba[i + k] * 255u + a / 2) / a));
  }
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The default minifying filter expects mipmaps, and only level 0 is uploaded, so without this
  // line the texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Clamping keeps linear filtering from blending in the opposite edge.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F);  // GL_CLAMP_TO_EDGE
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // The handle is the texture's number stored as a pointer, not an address; free_texture turns it
  // back.
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex));
}

// Needs the GL context current, so textures have to be freed before the window is destroyed.
void free_texture(ImTextureID id) {
  const GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
  glDeleteTextures(1, &tex);
}

// Starts from the worker services and fills in those that need the window system or a dialog. The
// dialogs block the caller, so no frame is drawn while one is open.
quimbo::app::Services window_services() {
  quimbo::app::Services s = quimbo::app::worker_services();
  s.request_repaint = [] {
    // The flag is set before the event is posted, so a loop woken by that event finds it set.
    g_repaint.store(true);
    glfwPostEmptyEvent();
  };
  s.choose_audio_file = [] {
    return quimbo::app::open_file_dialog({"audio", {"wav", "mp3", "flac", "ogg", "m4a", "aac"}});
  };
  s.choose_wav_path = [](const std::string& suggested) {
    return quimbo::app::save_file_dialog({"WAV", {"wav"}}, suggested);
  };
  s.choose_zip_files = [] { return quimbo::app::open_files_dialog({"ZIP", {"zip"}}); };
  s.open_store = quimbo::app::open_content_store;
  return s;
}

int app_main(std::optional<std::string> argument) {
  // Installed before glfwInit so that the reason for a failed start is caught as well.
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) {
    std::fprintf(stderr, "Error: %s\n", g_glfw_error.c_str());
    return 1;
  }
  // Version 3.3 core matches the "#version 330 core" given to ImGui's back end below.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "Quimbo");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quimbo");
  GLFWwindow* window = glfwCreateWindow(static_cast<int>(quimbo::app::kWindowWidth),
                                        static_cast<int>(quimbo::app::kWindowHeight), "Quimbo", nullptr, nullptr);
  if (!window) {
    std::fprintf(stderr, "Error: %s\n", g_glfw_error.c_str());
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  // Swaps wait for the display's refresh, which paces the loop while it is not sleeping.
  glfwSwapInterval(1);

  std::vector<std::uint8_t> icon = quimbo::ui::icon_rgba(quimbo::ui::qic1());
  const GLFWimage image{quimbo::ui::kIconSide, quimbo::ui::kIconSide, icon.data()};
  // GLFW copies the pixels, so `icon` need not outlive this call.
  glfwSetWindowIcon(window, 1, &image);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // nothing of the window is remembered between runs
  ImGui::GetIO().LogFilename = nullptr;
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;  // arrows move, Space activates
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  // Set before the app is made, so textures can be created from its construction on.
  quimbo::ui::set_texture_backend({make_texture, free_texture});
  glfwSetDropCallback(window, on_drop);

  std::unique_ptr<quimbo::app::App> app = quimbo::app::app_new(window_services(), std::move(argument));
  g_app = app.get();

  const quimbo::ui::Rgb bg = quimbo::ui::kPalette.colour[0];
  int quiet_frames = 0;
  while (!glfwWindowShouldClose(window)) {
    // Two frames follow every event (ImGui settles hover and clicks over two), then the loop
    // sleeps until the next event or a repaint request.
    if (quiet_frames >= 2 && !g_repaint.exchange(false)) {
      // Waking on the timeout counts as an event too, so an idle window still updates about every
      // half second.
      glfwWaitEventsTimeout(0.5);
      quiet_frames = 0;
    } else {
      glfwPollEvents();
    }
    // A wake resets the count to 0; its own frame makes it 1, the next makes it 2, and then the
    // loop may sleep again.
    ++quiet_frames;
    // A request that arrived during the wait or poll restarts the count: this frame and two more
    // are drawn.
    if (g_repaint.exchange(false)) quiet_frames = 0;

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    quimbo::app::app_update(*app);
    ImGui::Render();
    int w = 0, h = 0;
    // The viewport is in pixels, which can differ from the window's size on a scaled display.
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(bg.r / 255.0f, bg.g / 255.0f, bg.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }

  // Cleared first so that a drop cannot reach an app being destroyed.
  g_app = nullptr;
  // The app goes while the GL context, ImGui and GLFW are still up, so its teardown can free
  // textures or ask for a repaint. The rest is then taken down in reverse order of setup.
  app.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> argument;
  // Without an argument the optional stays empty, which differs from an argument that is an empty
  // string.
  if (argc > 1) argument = argv[1];
  return app_main(std::move(argument));
}
