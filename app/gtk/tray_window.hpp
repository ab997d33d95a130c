// Tray mode on GTK 3: the Ayatana indicator with its menu, the app window (the status page in a
// web view), the action workers, and the GLib main loop that hands every event to the
// TrayController and sleeps until the next refresh is due.
//
// Thread-safety: everything runs on the main thread; the workers only post their result to it.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "gtk/setup_window.hpp"
#include "tray/tray_controller.hpp"

typedef struct _AppIndicator AppIndicator;

namespace quil::app {

class GtkTrayShell final : public TrayShell {
  public:
    GtkTrayShell();
    GtkTrayShell(const GtkTrayShell&) = delete;
    GtkTrayShell& operator=(const GtkTrayShell&) = delete;
    ~GtkTrayShell() override;

    // Where clicks, page messages and close requests go (already on the main loop).
    void set_receivers(std::function<void(std::string)> on_click,
                       std::function<void(std::string)> on_message,
                       std::function<void()> on_close);

    std::optional<std::string> build_tray(const MenuView& first, const DotPixels& dot) override;
    void apply_menu(const MenuView& view) override;
    void set_dot(const DotPixels& dot) override;
    [[nodiscard]] bool ticked(MenuItem item) const override;
    void remove_tray() override;
    std::optional<std::string> make_window() override;
    void present_window() override;
    void show_window() override;
    void destroy_window() override;
    void run_page_script(const std::string& script) override;
    std::optional<std::string> open_folder(const std::string& path) override;
    void quit() override;
    std::string exec_program(const std::string& path, bool tray_only) override;

    // For the tests: the menu as it is, the window, the dot file last set.
    [[nodiscard]] GtkMenu* menu() const { return m_menu; }
    [[nodiscard]] GtkMenuItem* item(MenuItem item) const;
    [[nodiscard]] GtkSetupWindow* window() const { return m_window.get(); }
    [[nodiscard]] const std::string& dot_file() const { return m_dot_file; }
    [[nodiscard]] bool quit_asked() const { return m_quit; }
    [[nodiscard]] const std::string& tooltip() const { return m_tooltip; }

  private:
    static void on_activate(GtkMenuItem* item, gpointer self);

    GtkMenu* m_menu = nullptr;
    std::array<GtkMenuItem*, k_menu_item_count> m_items{};
    std::array<gulong, k_menu_item_count> m_handlers{};
    AppIndicator* m_indicator = nullptr;
    std::string m_icon_dir;
    std::string m_dot_file;
    std::string m_tooltip;
    unsigned m_dot_counter = 0;
    std::unique_ptr<GtkSetupWindow> m_window;
    std::function<void(std::string)> m_on_click;
    std::function<void(std::string)> m_on_message;
    std::function<void()> m_on_close;
    bool m_quit = false;
};

// Runs the workers of accepted actions on their own threads and posts each result to the loop.
class ThreadActionStarter final : public ActionStarter {
  public:
    explicit ThreadActionStarter(AdminEnv env) : m_env(std::move(env)) {}
    // Where results go, on the main loop; results that arrive after the loop is gone are dropped.
    void set_receiver(std::function<void(AdminAction, std::uint8_t, ActionOutcome)> receiver,
                      std::weak_ptr<bool> alive);
    void start_action(AdminAction kind, std::uint8_t value) override;
    void start_key_change(std::string key) override;

  private:
    AdminEnv m_env;
    std::function<void(AdminAction, std::uint8_t, ActionOutcome)> m_receiver;
    std::weak_ptr<bool> m_alive;
};

// The whole tray mode: the shell, the workers and the controller on the GLib main loop.
class TrayRunner {
  public:
    explicit TrayRunner(TrayConfig config);
    TrayRunner(const TrayRunner&) = delete;
    TrayRunner& operator=(const TrayRunner&) = delete;
    ~TrayRunner();

    // Starts the loop's work (the first event builds the tray) without running the loop: the
    // tests pump it themselves.
    void start();
    // start(), then runs the loop until quit; the exit code.
    int run();
    // The window asked for from outside (a later start of the app): opened, or brought forward.
    void reopen();

    [[nodiscard]] TrayController& controller() { return *m_controller; }
    [[nodiscard]] GtkTrayShell& shell() { return m_shell; }

  private:
    void handle(const std::function<void(TrayController&)>& event);
    void schedule();

    GtkTrayShell m_shell;
    ThreadActionStarter m_starter;
    std::unique_ptr<TrayController> m_controller;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    guint m_timer = 0;
    bool m_looping = false;
    bool m_started = false;
};

}  // namespace quil::app
