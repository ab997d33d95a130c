// The setup window on GTK 3 and WebKitGTK: one window whose whole content is a web view showing
// the setup page from memory, the page's messages posted to the setup flow as events of the main
// loop, and the flow's state pushed into the page.
//
// Thread-safety: everything runs on the main thread except post_to_main, which any thread may
// call (the install thread does).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "setup/setup_flow.hpp"

namespace quil::app {

// Runs `task` on the main loop, after the events already queued, in the order posted.
void post_to_main(std::function<void()> task);

class GtkSetupWindow final : public SetupWindow {
  public:
    GtkSetupWindow(const GtkSetupWindow&) = delete;
    GtkSetupWindow& operator=(const GtkSetupWindow&) = delete;
    ~GtkSetupWindow() override;

    // The hidden window with its web view and the setup page loading; fails with the toolkit's
    // error (context "setup window" or "setup web view").
    [[nodiscard]] static Result<std::unique_ptr<GtkSetupWindow>> create();

    // Any of the app's pages in a window of this kind: not resizable, the content of the given
    // size, the page's messages and close requests going to the receivers.
    struct Look {
        std::string title;
        std::string_view html;
        int width = 560;
        int height = 640;
    };
    [[nodiscard]] static Result<std::unique_ptr<GtkSetupWindow>> create(const Look& look);

    // Where the page's messages and close requests go.
    void set_receivers(std::function<void(std::string)> on_message, std::function<void()> on_close);

    void install_menu() override;
    void show() override;
    void focus() override;
    void set_can_take_focus(bool can) override;
    [[nodiscard]] bool has_focus() const override;
    void unminimize() override;
    void request_attention() override;
    void run_script(const std::string& script) override;

    [[nodiscard]] GtkWindow* window() const { return m_window; }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view; }

  private:
    GtkSetupWindow() = default;
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_page_loaded = false;
    std::function<void(std::string)> m_on_message;
    std::function<void()> m_on_close;
};

// The setup mode's event handling around the flow: every event is handled on the main loop, then
// the periodic work runs; the loop ends when the flow asks to exit.
class SetupRunner {
  public:
    SetupRunner(SetupConfig config, PrivilegedEnv penv, std::unique_ptr<GtkSetupWindow> window);
    SetupRunner(const SetupRunner&) = delete;
    SetupRunner& operator=(const SetupRunner&) = delete;
    ~SetupRunner();

    // Runs the main loop until the flow asks to exit; returns its code.
    int run();

    [[nodiscard]] SetupFlow& flow() { return *m_flow; }
    [[nodiscard]] GtkSetupWindow& window() { return *m_window; }
    [[nodiscard]] std::optional<int> exit_code() const { return m_flow->exit_code(); }

  private:
    void handle(const std::function<void(SetupFlow&)>& event);

    std::unique_ptr<GtkSetupWindow> m_window;
    PrivilegedEnv m_penv;
    std::unique_ptr<SetupFlow> m_flow;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    guint m_timer = 0;
    bool m_looping = false;
};

}  // namespace quil::app
