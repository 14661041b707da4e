// ombrix-desktop: the Linux desktop shell. It starts ombrix-core as a child,
// waits for its ready file, shows the console page in a window of its own and
// keeps a tray indicator whose menu shows the relay's state and the everyday
// actions. All relay logic stays in the core; the decisions this file acts on
// (ready-file checks, launch, address policy, menu model, answers) live in
// shell/logic.
//
// Options: --minimized (start with the tray only, as the login start does),
// --test-hooks DIR (test only: events, menu dumps and commands in DIR; see
// TestHooks below). The environment variable OMBRIX_DESKTOP_CORE names the
// core binary to run instead of the ombrix-core beside this program (an
// absolute path to an executable owned by root or by the user).
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "shell/logic/launch.h"
#include "shell/logic/ready_file.h"
#include "shell/logic/relay_state.h"
#include "shell/logic/url_policy.h"

namespace {

using namespace ombrix;
using namespace ombrix::shell;

// Everything runs on one GTK main loop, with callbacks sharing the global g. Startup builds the
// tray and the window, launches the core and polls for its ready file; ready_info then unlocks the
// page load, the API calls and the menu timer. Core answers and page messages update latest_state,
// and ApplyMenuState carries it into the widgets. A launch generation ties requests and exits to
// the core they belong to. An unexpected exit clears that state and offers a restart, while
// BeginQuit stops the timers and waits for the core to be reaped. The tray must exist before the
// first launch, which updates the menu.
constexpr char kAppId[] = "org.ombrix.Desktop";
constexpr char kWindowTitle[] = "Ombrix — 家庭直连";
// The same name is spelled out in the script-message-received signal in EnsureWebViewAttached;
// change both together or page messages stop arriving.
constexpr char kMessageChannel[] = "relayState";
// Together with kPollAttempts this sets the start limit: 200 polls at 50 ms are the 10 seconds
// named in the timeout alert.
constexpr int kPollIntervalMs = 50;
constexpr int kPollAttempts = 200;
constexpr int kMenuRefreshMs = 2000;
// Time the core gets between SIGTERM and SIGKILL; the log text in BeginQuit repeats it as 2 s.
constexpr int kStopGraceMs = 2000;

void Log(const std::string& line) { std::fprintf(stderr, "ombrix-desktop: %s\n", line.c_str()); }

// State shared by the callbacks, which run on the main loop and therefore need no lock. Widget
// pointers are null until OnStartup has built them, and web_view is null again while the window is
// closed.
struct Shell {
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitWebContext* web_context = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Menu widgets by model id, without the separators. Filled once in BuildTray and only updated
  // afterwards.
  std::map<std::string, GtkWidget*> items;
  // The activate handler of each item, kept so that ApplyMenuState can block it while it sets a
  // check mark.
  std::map<std::string, gulong> handlers;
  // Set while the restart-or-quit alert is open; the restart menu action closes the alert through
  // it.
  GtkWidget* exited_dialog = nullptr;
  GtkWidget* page_dialog = nullptr;  // the page's alert/confirm/prompt while it runs
  SoupSession* soup = nullptr;

  // The core.
  pid_t core_pid = -1;
  // True from a successful spawn until OnCoreExit has seen that core end. Check it before using
  // core_pid, which is -1 otherwise.
  bool core_running = false;
  // Numbers each launch, so that late answers and exits of an earlier core can be told from those
  // of the present one.
  LaunchGenerations gens;
  // Directory and file name for the current handshake. Both are empty once RemoveReadyDir has run.
  std::string ready_dir;
  std::string ready_name;
  // Has a value only between a successful ready poll and the core's exit or next start. Requests
  // and page loads test it first.
  std::optional<CoreReadyInfo> ready_info;
  // The last state that decoded. A failed refresh leaves it in place; a core start or exit clears
  // it.
  std::optional<RelayUIState> latest_state;
  CorePhase phase = CorePhase::kStarting;
  // Id of the pending ready poll, or 0. It must be 0 once the source has gone, because removing an
  // unknown id makes GLib complain.
  guint poll_source = 0;
  guint menu_timer = 0;
  // Created anew for each launch, since it is bound to that core's pid and ready path.
  std::optional<ReadyPoller> poller;
  std::string shell_path;
  std::string log_dir;

  bool start_minimized = false;
  // Set once by BeginQuit and not reset. Polls, timers, request answers and activations check it
  // and stop.
  bool is_terminating = false;
  bool first_activate = true;
  bool page_shown_reported = false;

  // Test hooks.
  std::string test_dir;
  // Monotonic start time in microseconds, the zero point of the times in events.log.
  gint64 start_us = 0;
};

Shell g;

std::string CoreLogPath() { return base::JoinPath(g.log_dir, "core.log"); }

// ---------------------------------------------------------------------------
// Test hooks (--test-hooks DIR): DIR/events.log gets one line per event the
// test waits for, DIR/menu.txt the menu model after every change, and
// DIR/cmd.<sequence> files are read (and removed) every 100 ms for
// commands, one a line:
//   activate <item id>   activates the real menu item
//   snapshot <png path>  saves the web view's picture
//   title                evaluates document.title into the events
//   click <url>          the page follows a link to url
//   rss                  the shell's resident memory into the events
//   js <code>            runs code in the page (no answer)
//   dialog ok|cancel     answers the page's open alert/confirm/prompt
//   close                closes the window as its close button does
// With hooks on, the system opener is not run: its URL is an event.

void TestEvent(const std::string& line) {
  // An empty test_dir means the hooks are off, so callers may report events without asking first.
  if (g.test_dir.empty()) return;
  std::string path = base::JoinPath(g.test_dir, "events.log");
  // The log is opened for each event and appended to, so earlier lines stay. O_NOFOLLOW makes the
  // open fail if events.log is a symbolic link.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Microseconds to milliseconds: 1,250,000 µs after the start is written as 1250.
  gint64 ms = (g_get_monotonic_time() - g.start_us) / 1000;
  std::string l = std::to_string(ms) + " " + line + "\n";
  (void)!write(fd, l.data(), l.size());
  close(fd);
}

// ---------------------------------------------------------------------------
// Alerts: non-modal, so the main loop (polls, child exits) keeps running.

GtkWindow* DialogParent() {
  // A hidden window cannot serve as parent, so with only the tray showing the alert stands alone.
  return (g.window && gtk_widget_get_visible(g.window)) ? GTK_WINDOW(g.window) : nullptr;
}

// Builds the dialog without buttons and without showing it; the caller adds both. The event and
// the log line are written here, so they precede the dialog's appearance.
GtkWidget* MakeAlert(GtkMessageType type, const std::string& title, const std::string& text) {
  // The title goes through a "%s" format because GTK treats this argument as printf text; a
  // percent sign in a page message would otherwise be read as a directive.
  GtkWidget* d = gtk_message_dialog_new(DialogParent(), GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                        GTK_BUTTONS_NONE, "%s", title.c_str());
  if (!text.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Ombrix");
  TestEvent("alert " + title + " | " + text);
  Log("alert: " + title + (text.empty() ? "" : " — " + text));
  return d;
}

void ShowSimpleAlert(GtkMessageType type, const std::string& title, const std::string& text,
                     const char* button) {
  GtkWidget* d = MakeAlert(type, title, text);
  gtk_dialog_add_button(GTK_DIALOG(d), button, GTK_RESPONSE_OK);
  // Closing the dialog by its title bar also emits response, so this one handler frees it in
  // either case.
  g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(d);
}

// Fatal refers to the start of the core: the shell itself keeps running after this alert.
void ShowFatalAlert(const std::string& title, const std::string& text) {
  ShowSimpleAlert(GTK_MESSAGE_ERROR, title, text, "确定");
}
void ShowInfoAlert(const std::string& title, const std::string& text) {
  ShowSimpleAlert(GTK_MESSAGE_WARNING, title, text, "知道了");
}

// ---------------------------------------------------------------------------
// The system opener: xdg-open with the URL as its one argument.

void OpenExternal(const std::string& url) {
  // The scheme check sits here, in the one function that runs the opener, so page links, new
  // windows and the browser menu item all pass through it.
  if (!IsOpenerScheme(url)) {
    Log("not opening " + url);
    return;
  }
  if (!g.test_dir.empty()) {
    TestEvent("opener " + url);
    return;
  }
  gchar* opener = g_find_program_in_path("xdg-open");
  if (opener == nullptr) {
    Log("xdg-open not found");
    return;
  }
  LaunchSpec spec{opener, {opener, url}, CurrentEnvironment()};
  g_free(opener);
  auto pid = SpawnChild(spec, -1);
  if (!pid.ok()) {
    Log("xdg-open failed: " + pid.error_text());
    return;
  }
  // The watch reaps xdg-open when it ends; without it each opened link would leave a zombie
  // process.
  g_child_watch_add(*pid, [](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
}

// ---------------------------------------------------------------------------
// Menu.

void ApplyMenuState();

void WriteMenuDump(const MenuModel& m) {
  if (g.test_dir.empty()) return;
  (void)base::WriteFileAtomic(base::JoinPath(g.test_dir, "menu.txt"), DumpMenu(m), 0600);
}

MenuModel CurrentModel() { return BuildMenuModel(g.phase, g.latest_state); }

// Rebuilds the model from phase and latest_state and copies it into the existing widgets. It
// creates no items, so an id that BuildTray did not see is skipped. Call it after changing either
// input.
void ApplyMenuState() {
  MenuModel m = CurrentModel();
  for (const MenuItem& item : m.items) {
    if (item.id == "-") continue;
    auto it = g.items.find(item.id);
    if (it == g.items.end()) continue;
    GtkWidget* w = it->second;
    gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.title.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.checkable) {
      auto h = g.handlers.find(item.id);
      // gtk_check_menu_item_set_active emits activate when the value changes. With the handler
      // left unblocked, showing a new state would act like a click and post it back to the core.
      if (h != g.handlers.end()) g_signal_handler_block(w, h->second);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      if (h != g.handlers.end()) g_signal_handler_unblock(w, h->second);
    }
  }
  // The model must have at least one item: the first one's title doubles as the indicator's title.
  if (g.indicator) app_indicator_set_title(g.indicator, m.items[0].title.c_str());
  WriteMenuDump(m);
}

// Without a new state the old one stays, but the menu is still redrawn, which also resets a check
// mark that the click itself flipped.
void StoreAndApply(const std::optional<RelayUIState>& s) {
  if (s) g.latest_state = s;
  ApplyMenuState();
}

// ---------------------------------------------------------------------------
// Core API over loopback HTTP (libsoup, on the main loop).

struct Request {
  // Holds the reference to the message until OnRequestDone releases it and deletes the request.
  SoupMessage* msg = nullptr;
  uint64_t generation = 0;
  // Receives either a body or an error text. An HTTP error status still comes with its body and no
  // error; an error means that the exchange itself failed.
  std::function<void(int status, std::optional<std::string> body, std::optional<std::string> err)> done;
};

// Finishes every request, including those whose answer is no longer wanted. For these done is not
// called, so a caller must not depend on it for cleanup.
void OnRequestDone(GObject* source, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Request*>(data);
  GError* err = nullptr;
  GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &err);
  int status = static_cast<int>(soup_message_get_status(r->msg));
  // An answer from before a restart would put the old core's state into the new menu, so its
  // generation must match the present one.
  bool current = r->generation == g.gens.current() && !g.is_terminating;
  if (current) {
    if (err != nullptr) {
      r->done(status, std::nullopt, std::string(err->message));
    } else {
      gsize n = 0;
      const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
      // An empty body may have a null data pointer, which std::string must not be given.
      r->done(status, std::string(p ? p : "", n), std::nullopt);
    }
  }
  if (err) g_error_free(err);
  if (bytes) g_bytes_unref(bytes);
  g_object_unref(r->msg);
  delete r;
}

// Takes ownership of done and normally returns before it runs. If the address does not parse, done
// is called at once with status 0.
void SendRequest(const char* method, const std::string& url, const std::optional<std::string>& json_body,
                 decltype(Request::done) done) {
  SoupMessage* msg = soup_message_new(method, url.c_str());
  if (msg == nullptr) {
    done(0, std::nullopt, std::string("invalid address"));
    return;
  }
  // A redirect is returned as the answer instead of being followed to another address.
  soup_message_set_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  // A POST without JSON still gets an empty body with the JSON content type; other methods ignore
  // json_body.
  if (std::string(method) == "POST") {
    std::string body = json_body.value_or("");
    GBytes* b = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(msg, "application/json", b);
    g_bytes_unref(b);
  }
  // The generation is recorded at sending time, for the comparison in OnRequestDone.
  auto* r = new Request{msg, g.gens.current(), std::move(done)};
  soup_session_send_and_read_async(g.soup, msg, G_PRIORITY_DEFAULT, nullptr, OnRequestDone, r);
}

// Stores a decoded state but leaves the menu alone, so callers apply it in done. An absent core, a
// failed request and an unreadable body all give done an empty value. Without ready_info, done
// runs before this function returns.
void RefreshStateFromCore(std::function<void(std::optional<RelayUIState>)> done) {
  if (!g.ready_info) {
    done(std::nullopt);
    return;
  }
  SendRequest("GET", MakeCoreAPIURL(*g.ready_info, "/api/state"), std::nullopt,
              [done](int, std::optional<std::string> body, std::optional<std::string>) {
                std::optional<RelayUIState> s;
                if (body) s = DecodeRelayUIState(*body);
                // A core that fails to answer once does not blank the menu; the last state stays
                // until a newer one decodes.
                if (s) g.latest_state = s;
                done(s);
              });
}

void PostCoreAPI(const std::string& path, const std::optional<base::Json>& body,
                 std::function<void(const APIActionResponse&)> done) {
  if (!g.ready_info) {
    APIActionResponse r;
    r.ok = false;
    r.error = "基站尚未启动就绪";
    // The refusal is delivered from the main loop, so as in the normal case the callback does not
    // run inside the caller. The destroy notifier frees the heap pair afterwards.
    g_idle_add_full(G_PRIORITY_DEFAULT,
                    [](gpointer p) -> gboolean {
                      auto* f = static_cast<std::pair<std::function<void(const APIActionResponse&)>,
                                                      APIActionResponse>*>(p);
                      f->first(f->second);
                      return G_SOURCE_REMOVE;
                    },
                    new std::pair<std::function<void(const APIActionResponse&)>, APIActionResponse>(done, r),
                    [](gpointer p) {
                      delete static_cast<std::pair<std::function<void(const APIActionResponse&)>,
                                                   APIActionResponse>*>(p);
                    });
    return;
  }
  std::optional<std::string> text;
  if (body) text = base::DumpJson(*body);
  TestEvent("post " + path + (text ? " " + *text : ""));
  SendRequest("POST", MakeCoreAPIURL(*g.ready_info, path), text,
              [done](int status, std::optional<std::string> b, std::optional<std::string> err) {
                // The status, body and transport error are merged here into one answer, so menu
                // actions need only look at error and state.
                done(DecodeActionAnswer(status, b.value_or(""), err));
              });
}

// Ends itself when the core is no longer connected. Clearing menu_timer lets the next successful
// ready poll start a new timer; while it is nonzero that poll keeps the existing one, so two do
// not run side by side.
gboolean OnMenuTimer(gpointer) {
  if (g.phase != CorePhase::kConnected || g.is_terminating) {
    g.menu_timer = 0;
    return G_SOURCE_REMOVE;
  }
  RefreshStateFromCore([](std::optional<RelayUIState> s) {
    if (s) ApplyMenuState();
  });
  return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------------------
// Web view.

std::string ConsoleOrigin() { return g.ready_info ? g.ready_info->origin : std::string(); }

void LoadConsole() {
  // Either half may be missing. The ready poll and EnsureWebViewAttached both call this, so
  // whichever comes second does the load.
  if (g.web_view && g.ready_info) webkit_web_view_load_uri(g.web_view, g.ready_info->url.c_str());
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (!g.web_view) return;
  const char* uri = webkit_web_view_get_uri(g.web_view);
  // WebKitGTK gives no frame with the message: the main frame's origin is
  // checked here, and no frame of any other origin can load (see the
  // navigation policy), so the sender is the console's own document.
  if (!AcceptScriptMessage(true, uri ? uri : "", ConsoleOrigin())) {
    Log("script message from outside the console ignored");
    return;
  }
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(v)) return;
  char* json = jsc_value_to_json(v, 0);
  if (json == nullptr) return;
  // The page's object is turned into JSON text and read by the same decoder as the HTTP answer, so
  // both sources yield the same state type.
  auto s = DecodeRelayUIState(json);
  g_free(json);
  if (!s) return;
  TestEvent("relayState isRunning=" + std::string(s->isRunning ? "true" : "false"));
  StoreAndApply(s);
}

// Compares in lower case because header values may differ in case: "Attachment; filename=a.txt"
// counts as an attachment.
bool IsAttachment(WebKitURIResponse* response) {
  SoupMessageHeaders* h = webkit_uri_response_get_http_headers(response);
  if (h == nullptr) return false;
  const char* cd = soup_message_headers_get_one(h, "Content-Disposition");
  if (cd == nullptr) return false;
  std::string lower = cd;
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower.find("attachment") != std::string::npos;
}

// Answers three kinds of decision: responses are shown or downloaded, new windows go to the
// opener, and other navigations follow DecideNavigation. Each path settles the decision before
// returning TRUE, which tells WebKit that no default handling is needed.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer) {
  // Responses are handled first because the cast to a navigation decision below is valid only for
  // the other two types.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
    if (!webkit_response_policy_decision_is_mime_type_supported(rd) || IsAttachment(response)) {
      webkit_policy_decision_download(decision);
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
  auto* nd = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nd);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri_c = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri_c == nullptr || *uri_c == '\0') {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  std::string uri = uri_c;
  // There is one web view, so a link that asks for a new window is offered to the system opener,
  // even if it points at the console.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    OpenExternal(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  switch (DecideNavigation(uri, ConsoleOrigin())) {
    case NavigationDecision::kInside:
      // The query is cut from the event: origin/page?x=1 is reported as origin/page. Pages outside
      // the origin that are allowed inside produce no event.
      if (g.ready_info && uri.rfind(g.ready_info->origin, 0) == 0) TestEvent("inside " + uri.substr(0, uri.find('?')));
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::kSystemOpener:
      OpenExternal(uri);
      webkit_policy_decision_ignore(decision);
      break;
    case NavigationDecision::kRefuse:
      // Long addresses, such as data URLs, are cut to 200 bytes for the log.
      Log("navigation refused: " + uri.substr(0, 200));
      TestEvent("refused " + uri.substr(0, 200));
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

GtkWidget* OnCreateWebView(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri) OpenExternal(uri);
  // A null result tells WebKit that no view was created, so the page's window.open gets no window.
  return nullptr;
}

// Shows page dialogs as GTK dialogs and writes the answer back into the WebKit dialog before
// returning. TRUE suppresses WebKit's own dialog.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  std::string message = webkit_script_dialog_get_message(dialog);
  GtkWidget* d = nullptr;
  GtkWidget* entry = nullptr;
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      d = MakeAlert(GTK_MESSAGE_INFO, "提示", message);
      gtk_dialog_add_button(GTK_DIALOG(d), "好", GTK_RESPONSE_OK);
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      d = MakeAlert(GTK_MESSAGE_INFO, "确认", message);
      gtk_dialog_add_button(GTK_DIALOG(d), "取消", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), "确定", GTK_RESPONSE_OK);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      // For a prompt the message takes the title's place, and the entry below it starts with the
      // page's default text.
      d = MakeAlert(GTK_MESSAGE_INFO, message, "");
      entry = gtk_entry_new();
      gtk_widget_set_size_request(entry, 340, 24);
      const char* def = webkit_script_dialog_prompt_get_default_text(dialog);
      gtk_entry_set_text(GTK_ENTRY(entry), def ? def : "");
      gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))), entry, FALSE,
                       FALSE, 0);
      gtk_dialog_add_button(GTK_DIALOG(d), "取消", GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), "确定", GTK_RESPONSE_OK);
      break;
    }
  }
  gtk_widget_show_all(d);
  g.page_dialog = d;
  // gtk_dialog_run spins a nested main loop, so timers, core exits and test commands still run
  // here. page_dialog is set just for this time, which lets the dialog command answer it.
  int response = gtk_dialog_run(GTK_DIALOG(d));
  g.page_dialog = nullptr;
  bool confirmed = response == GTK_RESPONSE_OK;
  // An alert has no answer to store. A cancelled prompt leaves its text unset, so the page sees a
  // cancellation and not an empty string.
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
  } else if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && confirmed) {
    webkit_script_dialog_prompt_set_text(dialog, gtk_entry_get_text(GTK_ENTRY(entry)));
  }
  gtk_widget_destroy(d);
  return TRUE;
}

// $XDG_DOWNLOAD_DIR (the environment, then the user's user-dirs.dirs),
// else ~/Downloads when it exists, else the home folder.
std::string DownloadDir() {
  const char* env = std::getenv("XDG_DOWNLOAD_DIR");
  // A relative value is passed over, since it would depend on the directory the shell was started
  // from.
  if (env && *env == '/') return env;
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d == '/') return d;
  std::string home = g_get_home_dir();
  std::string downloads = base::JoinPath(home, "Downloads");
  if (g_file_test(downloads.c_str(), G_FILE_TEST_IS_DIR)) return downloads;
  return home;
}

// Chooses where a download goes, or cancels it. TRUE means that the matter is settled here in both
// cases.
gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  WebKitURIRequest* req = webkit_download_get_request(download);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  // Only downloads whose address belongs to the console's origin are written to disk. With no
  // ready core the origin is empty.
  if (uri == nullptr || !IsConsoleOrigin(uri, ConsoleOrigin())) {
    Log("download from outside the console cancelled");
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string dir = DownloadDir();
  g_mkdir_with_parents(dir.c_str(), 0700);
  std::string name = SafeDownloadName(suggested ? suggested : "");
  std::string path = base::JoinPath(dir, name);
  // Looks for a free name by adding a number before the last dot: report.pdf becomes report
  // (1).pdf, a.tar.gz becomes a.tar (1).gz. A name whose only dot comes first, such as .notes,
  // becomes .notes (1).
  for (int i = 1; i < 1000 && g_file_test(path.c_str(), G_FILE_TEST_EXISTS); ++i) {
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    path = base::JoinPath(dir, stem + " (" + std::to_string(i) + ")" + ext);
  }
  gchar* file_uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (file_uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // Covers a file that appears after the existence check, and the case where all 999 numbers are
  // taken: the download fails instead of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, file_uri);
  g_free(file_uri);
  TestEvent("download " + path);
  return TRUE;
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer) {
                     TestEvent("download-finished");
                   }),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer) {
                     Log(std::string("download failed: ") + (e ? e->message : "?"));
                     TestEvent("download-failed");
                   }),
                   nullptr);
}

// Reports the page once per web view, as soon as it has a title. The title is fetched
// asynchronously, so an empty one leaves the flag unset and a later load may try again.
void ReportPageShown() {
  if (g.page_shown_reported || !g.web_view) return;
  webkit_web_view_evaluate_javascript(
      g.web_view, "document.title", -1, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
        if (v == nullptr) return;
        char* t = jsc_value_to_string(v);
        std::string title = t ? t : "";
        g_free(t);
        g_object_unref(v);
        // The flag is tested again because another evaluation may have finished while this one was
        // under way.
        if (title.empty() || g.page_shown_reported) return;
        g.page_shown_reported = true;
        TestEvent("page-shown " + title);
      },
      nullptr);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Blank or foreign pages also finish loading; only the console's own page counts as shown.
  if (uri && IsConsoleOrigin(uri, ConsoleOrigin())) ReportPageShown();
}

// Creates the web view on first use or after a close, and loads the console if the core is ready.
// An existing view is kept, and is loaded only if it still has no address.
void EnsureWebViewAttached() {
  if (!g.window) return;
  if (g.web_view) {
    const char* uri = webkit_web_view_get_uri(g.web_view);
    if ((uri == nullptr || *uri == '\0') && g.ready_info) LoadConsole();
    return;
  }
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The signal is connected before the channel is registered, so no message can arrive without a
  // listener.
  g_signal_connect(ucm, "script-message-received::relayState", G_CALLBACK(OnScriptMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, kMessageChannel);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g.web_context,
                                            "user-content-manager", ucm, nullptr));
  // The view holds its own reference to the content manager, so the local one is given up here.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Dark background shown until the page paints, in place of a white flash.
  GdkRGBA bg{11 / 255.0, 15 / 255.0, 23 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreateWebView), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  // The window takes ownership of the view; g.web_view is a borrowed pointer that TeardownWebView
  // clears before the widget is destroyed.
  gtk_container_add(GTK_CONTAINER(g.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g.web_view = view;
  LoadConsole();
}

// Frees the page while the window is closed; the next ShowWindow builds a new view and loads the
// console again. Calling it without a view does nothing.
void TeardownWebView() {
  if (!g.web_view) return;
  WebKitWebView* view = g.web_view;
  // Cleared first, so that anything triggered by the steps below finds no view to work on.
  g.web_view = nullptr;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_unregister_script_message_handler(ucm, kMessageChannel);
  // Handlers are matched by function and data pointer. The null data here must equal that of the
  // g_signal_connect call, or nothing is disconnected.
  g_signal_handlers_disconnect_by_func(ucm, reinterpret_cast<gpointer>(OnScriptMessage), nullptr);
  webkit_web_view_stop_loading(view);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(OnDecidePolicy), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(OnCreateWebView), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(OnScriptDialog), nullptr);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(OnLoadChanged), nullptr);
  gtk_widget_destroy(GTK_WIDGET(view));
  g.page_shown_reported = false;
  TestEvent("webview-released");
}

void ShowWindow() {
  if (!g.window) return;
  // The view is attached before the window is shown, so the window does not appear empty.
  EnsureWebViewAttached();
  gtk_widget_show(g.window);
  gtk_window_present(GTK_WINDOW(g.window));
}

void ReloadConsole() {
  if (g.web_view) webkit_web_view_reload(g.web_view);
}

gboolean OnWindowDelete(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_widget_hide(w);
  TeardownWebView();
  return TRUE;  // the window stays; the core and the tray keep running
}

// ---------------------------------------------------------------------------
// Core supervision.

void StartCoreProcessAndConnect();
void BeginQuit();

// Deletes the file first because rmdir works only on an empty directory. Clearing the names makes
// further calls do nothing, so the ready, exit, failure and quit paths may each call it.
void RemoveReadyDir() {
  if (!g.ready_dir.empty()) {
    if (!g.ready_name.empty()) unlink(base::JoinPath(g.ready_dir, g.ready_name).c_str());
    rmdir(g.ready_dir.c_str());
  }
  g.ready_dir.clear();
  g.ready_name.clear();
}

void OnExitedResponse(GtkDialog* d, int response, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(d));
  g.exited_dialog = nullptr;
  // 1 is the restart button. The quit button sends 2, and closing the dialog sends a GTK code of
  // its own; both end the program.
  if (response == 1) {
    StartCoreProcessAndConnect();
  } else {
    BeginQuit();
  }
}

void ShowCoreExitedAlert(int status) {
  // The window comes first because MakeAlert uses it as parent only if it is visible. This also
  // brings the shell forward when only the tray was showing.
  ShowWindow();
  GtkWidget* d = MakeAlert(GTK_MESSAGE_ERROR, "Ombrix 基站核心已退出（状态码 " + std::to_string(status) + "）",
                           "请查看日志文件以排查问题：\n" + CoreLogPath());
  gtk_dialog_add_button(GTK_DIALOG(d), "退出", 2);
  gtk_dialog_add_button(GTK_DIALOG(d), "重新启动", 1);
  gtk_dialog_set_default_response(GTK_DIALOG(d), 1);
  g_signal_connect(d, "response", G_CALLBACK(OnExitedResponse), nullptr);
  g.exited_dialog = d;
  gtk_widget_show_all(d);
}

// Carries the launch number to OnCoreExit. Allocated for each watch and freed by the watch's
// destroy notifier.
struct ExitWatch {
  uint64_t generation;
};

// Runs when the core has been reaped. The launch generation decides what the exit means: ignore
// it, end the application, or report it and offer a restart.
void OnCoreExit(GPid pid, gint wait_status, gpointer data) {
  uint64_t gen = static_cast<ExitWatch*>(data)->generation;
  g_spawn_close_pid(pid);
  // An exit with code 3 gives 3 and death by SIGKILL gives 9. The number alone does not tell the
  // two apart, so the log line below adds which kind it was.
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
               : WIFSIGNALED(wait_status) ? WTERMSIG(wait_status)
                                         : wait_status;
  // An exit of an earlier core must not erase the pid and running flag of the present one.
  if (gen == g.gens.current()) {
    g.core_running = false;
    g.core_pid = -1;
  }
  switch (g.gens.OnExit(gen)) {
    case LaunchGenerations::Exit::kStale:
      Log("exit of an earlier core ignored");
      return;
    case LaunchGenerations::Exit::kDuplicate:
      return;
    // BeginQuit is waiting for this: the application ends only now, with the core reaped.
    case LaunchGenerations::Exit::kQuitting:
      TestEvent("core-stopped");
      g_application_quit(G_APPLICATION(g.app));
      return;
    case LaunchGenerations::Exit::kReport:
      break;
  }
  Log(std::string("core exited (") + (WIFSIGNALED(wait_status) ? "signal " : "status ") +
      std::to_string(status) + ")");
  TestEvent("core-exited " + std::to_string(status));
  // The core may die before it is ready; a poll left pending could otherwise act on the next
  // launch.
  if (g.poll_source) {
    g_source_remove(g.poll_source);
    g.poll_source = 0;
  }
  RemoveReadyDir();
  // Cleared before the menu and the alert, so neither shows or contacts a core that has gone.
  g.ready_info.reset();
  g.latest_state.reset();
  g.phase = CorePhase::kExited;
  ApplyMenuState();
  ShowCoreExitedAlert(status);
}

// One step of the wait for the ready file. It schedules itself again until the file is accepted,
// the core exits, the shell quits or the attempts run out. The attempt number travels in the data
// pointer.
gboolean PollReadyFile(gpointer data) {
  auto attempt = reinterpret_cast<intptr_t>(data);
  // This source ends with the present call, so its id is forgotten at once and nobody tries to
  // remove it later.
  g.poll_source = 0;
  if (g.is_terminating || !g.core_running) return G_SOURCE_REMOVE;
  ReadyRead r = g.poller->Poll();
  if (r.status == ReadyStatus::kReady) {
    g.ready_info = r.info;
    // The handshake is over once its content is in ready_info, so the file and its directory go.
    RemoveReadyDir();
    g.phase = CorePhase::kConnected;
    TestEvent("ready " + r.info.origin);
    LoadConsole();
    // The menu changes to connected at once and again when the first state arrives, so a slow
    // answer does not hold it in the starting phase.
    ApplyMenuState();
    RefreshStateFromCore([](std::optional<RelayUIState>) { ApplyMenuState(); });
    if (!g.menu_timer) g.menu_timer = g_timeout_add(kMenuRefreshMs, OnMenuTimer, nullptr);
    return G_SOURCE_REMOVE;
  }
  // Attempts count from 0. The poll numbered 200 is the last, and it raises the alert.
  if (attempt < kPollAttempts) {
    g.poll_source = g_timeout_add(kPollIntervalMs, PollReadyFile, reinterpret_cast<gpointer>(attempt + 1));
  } else {
    ShowFatalAlert("基站核心启动超时", "等待本地控制台就绪超过 10 秒，请检查 " + CoreLogPath() + "。");
  }
  return G_SOURCE_REMOVE;
}

// Launches a core and begins waiting for it. Returns early if one is running, so repeated restart
// clicks cannot start two. On a failure before the spawn completes, an alert is shown and no poll
// or child watch is left behind.
void StartCoreProcessAndConnect() {
  if (g.core_running) return;
  // What was known of the previous core is dropped first, so the menu shows starting and not old
  // values.
  g.ready_info.reset();
  g.latest_state.reset();
  g.phase = CorePhase::kStarting;
  ApplyMenuState();

  auto core = ResolveCorePath(std::getenv("OMBRIX_DESKTOP_CORE"), g.shell_path, getuid());
  if (!core.ok()) {
    ShowFatalAlert("缺少基站核心组件", core.error_text());
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto dir = MakeReadyDir(runtime ? runtime : "", tmp ? tmp : "/tmp", getuid());
  if (!dir.ok()) {
    ShowFatalAlert("无法启动基站核心", dir.error_text());
    return;
  }
  g.ready_dir = *dir;
  g.ready_name = ReadyFileName(getpid());
  std::string ready_path = base::JoinPath(g.ready_dir, g.ready_name);
  LaunchSpec spec = MakeLaunchSpec(*core, ready_path, CurrentEnvironment(), g.shell_path);

  int log_fd = -1;
  // A log that cannot be opened does not stop the launch; the core is then started with -1 in
  // place of a descriptor.
  if (auto fd = OpenCoreLog(g.log_dir, getuid()); fd.ok()) {
    log_fd = *fd;
  } else {
    Log("core log: " + fd.error_text());
  }
  // Begun before the spawn, so answers still due from an earlier core no longer match and are
  // dropped.
  uint64_t gen = g.gens.Begin();
  auto pid = SpawnChild(spec, log_fd);
  // The child has its own copy of the descriptor; the shell's would otherwise stay open and add up
  // over restarts.
  if (log_fd >= 0) close(log_fd);
  if (!pid.ok()) {
    // No core will use the directory just made, and no exit will come to remove it.
    RemoveReadyDir();
    ShowFatalAlert("无法启动基站核心", pid.error_text());
    return;
  }
  g.core_pid = *pid;
  g.core_running = true;
  g.poller.emplace(g.ready_dir, g.ready_name, *pid, getuid(), [](const std::string& line) {
    Log(line);
    TestEvent(line);
  });
  TestEvent("core-started " + std::to_string(*pid));
  // The child watch reaps the core and reports its exit even if it dies before the first poll.
  g_child_watch_add_full(G_PRIORITY_DEFAULT, *pid, OnCoreExit, new ExitWatch{gen},
                         [](gpointer p) { delete static_cast<ExitWatch*>(p); });
  g.poll_source = g_timeout_add(kPollIntervalMs, PollReadyFile, reinterpret_cast<gpointer>(intptr_t{0}));
}

// Quit: SIGTERM, SIGKILL after 2 s; the application ends when the child
// watch has reaped the core (or at once without a core).
void BeginQuit() {
  // Menu, Ctrl+Q, signals and the exit alert can all lead here; only the first call counts.
  if (g.is_terminating) return;
  g.is_terminating = true;
  // Set before the signal is sent, so that the coming exit is classed as quitting and raises no
  // alert.
  g.gens.SetQuitting();
  TestEvent("quit");
  TeardownWebView();
  if (g.poll_source) {
    g_source_remove(g.poll_source);
    g.poll_source = 0;
  }
  if (g.menu_timer) {
    g_source_remove(g.menu_timer);
    g.menu_timer = 0;
  }
  RemoveReadyDir();
  if (!g.core_running) {
    g_application_quit(G_APPLICATION(g.app));
    return;
  }
  kill(g.core_pid, SIGTERM);
  g_timeout_add(kStopGraceMs, [](gpointer) -> gboolean {
    // If the core ended within the grace time, OnCoreExit has cleared this flag and no second
    // signal is sent, so a reused pid is not hit.
    if (g.core_running) {
      Log("core did not stop within 2 s; killing it");
      kill(g.core_pid, SIGKILL);
      // The child watch ends the application once the core is reaped; this
      // is the last resort if that never comes.
      g_timeout_add(1000, [](gpointer) -> gboolean {
        g_application_quit(G_APPLICATION(g.app));
        return G_SOURCE_REMOVE;
      }, nullptr);
    }
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// ---------------------------------------------------------------------------
// Menu actions.

void CopyText(const std::string& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
  // Asks the clipboard manager to keep the text, so the link can still be pasted after the shell
  // has ended.
  gtk_clipboard_store(cb);
  TestEvent("copied");
}

// Carries out one menu id. The model is built afresh and asked whether the item is enabled, so a
// click on a menu that has fallen behind the state is dropped.
void HandleAction(const std::string& id) {
  MenuModel m = CurrentModel();
  if (const MenuItem* item = m.Find(id); item == nullptr || !item->enabled) return;
  if (id == "open") {
    ShowWindow();
  } else if (id == "toggle") {
    // The model supplies the value to send. Without one there is nothing to request.
    if (!m.toggle_sends) return;
    PostCoreAPI("/api/toggle", base::Json{{"enabled", *m.toggle_sends}}, [](const APIActionResponse& r) {
      if (HasError(r)) ShowInfoAlert("切换直连状态失败", *r.error);
      if (r.state) StoreAndApply(r.state);
    });
  } else if (id == "refresh") {
    PostCoreAPI("/api/refresh", std::nullopt, [](const APIActionResponse& r) {
      if (HasError(r)) ShowInfoAlert("刷新失败", *r.error);
      // Reads the state 600 ms after the answer, whether or not the refresh succeeded. An empty
      // result keeps the old state.
      g_timeout_add(600, [](gpointer) -> gboolean {
        RefreshStateFromCore([](std::optional<RelayUIState> s) { StoreAndApply(s); });
        return G_SOURCE_REMOVE;
      }, nullptr);
    });
  } else if (id == "copy") {
    auto copy_from = [](const std::optional<RelayUIState>& s) {
      if (s && s->pairingURL && !s->pairingURL->empty()) {
        CopyText(*s->pairingURL);
        return true;
      }
      return false;
    };
    // Uses the link already at hand and asks the core only when there is none. The alert appears
    // if that answer has no link either.
    if (copy_from(g.latest_state)) return;
    RefreshStateFromCore([copy_from](std::optional<RelayUIState> s) {
      if (s) ApplyMenuState();
      if (!copy_from(s)) {
        ShowInfoAlert("暂未获取到配对链接", "请先等待基站核心启动就绪，或打开控制台确认状态。");
      }
    });
  } else if (id == "autostart") {
    if (!m.autostart_sends) return;
    PostCoreAPI("/api/autostart", base::Json{{"enabled", *m.autostart_sends}},
                [](const APIActionResponse& r) {
                  if (HasError(r)) {
                    ShowInfoAlert("无法更改开机自启设置", *r.error);
                  } else if (r.state) {
                    StoreAndApply(r.state);
                  }
                  ApplyMenuState();  // the check mark shows the state, not the click
                });
  } else if (id == "browser") {
    if (!g.ready_info) {
      ShowInfoAlert("基站尚未就绪", "请稍候片刻后再试。");
      return;
    }
    OpenExternal(g.ready_info->url);
  } else if (id == "restart") {
    // Destroying the alert emits no response, so the pointer is cleared here and its quit branch
    // does not run.
    if (g.exited_dialog) {
      gtk_widget_destroy(g.exited_dialog);
      g.exited_dialog = nullptr;
    }
    StartCoreProcessAndConnect();
  } else if (id == "quit") {
    BeginQuit();
  }
}

// The data is the interned id attached in BuildTray, which GLib keeps for the life of the process.
void OnMenuItemActivate(GtkMenuItem*, gpointer data) {
  HandleAction(static_cast<const char*>(data));
}

// Creates one widget for each item of the first model and records its id and handler. Later
// changes go through ApplyMenuState, so the model has to list its items from the start.
void BuildTray() {
  g.menu = gtk_menu_new();
  MenuModel m = CurrentModel();
  for (const MenuItem& item : m.items) {
    GtkWidget* w;
    // Separators share the id "-" and are kept out of the maps, where they would overwrite each
    // other.
    if (item.id == "-") {
      w = gtk_separator_menu_item_new();
    } else {
      w = item.checkable ? gtk_check_menu_item_new_with_label(item.title.c_str())
                         : gtk_menu_item_new_with_label(item.title.c_str());
      // The ids are string literals of the model and live for the process.
      const char* id = g_intern_string(item.id.c_str());
      gulong h = g_signal_connect(w, "activate", G_CALLBACK(OnMenuItemActivate), const_cast<char*>(id));
      g.items[item.id] = w;
      g.handlers[item.id] = h;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(g.menu), w);
  }
  gtk_widget_show_all(g.menu);
  g.indicator = app_indicator_new("ombrix-desktop", "ombrix", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(g.indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(g.indicator, GTK_MENU(g.menu));
  ApplyMenuState();
}

// ---------------------------------------------------------------------------
// Test commands.

void RunTestCommand(const std::string& line);

// Commands arrive as files DIR/cmd.<sequence> (written aside and renamed in),
// taken in name order.
gboolean OnTestCommands(gpointer) {
  GDir* d = g_dir_open(g.test_dir.c_str(), 0, nullptr);
  if (d == nullptr) return G_SOURCE_CONTINUE;
  std::vector<std::string> names;
  while (const char* n = g_dir_read_name(d)) {
    std::string name = n;
    if (name.rfind("cmd.", 0) == 0 && name.find(".tmp") == std::string::npos) names.push_back(name);
  }
  g_dir_close(d);
  // The order is by text, so cmd.10 comes before cmd.9; sequence numbers need leading zeros to run
  // in numeric order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = base::JoinPath(g.test_dir, name);
    auto r = base::ReadWholeFile(path, 64 * 1024);
    // Removed before its commands run and even if reading failed, so no file is taken twice.
    unlink(path.c_str());
    if (r.outcome != base::ReadOutcome::kOk) continue;
    size_t start = 0;
    // Splits by newline, and a last line without one counts too: "a\nb" runs a from offset 0, then
    // b from offset 2.
    while (start < r.data.size()) {
      size_t nl = r.data.find('\n', start);
      RunTestCommand(r.data.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      start = nl == std::string::npos ? r.data.size() : nl + 1;
    }
  }
  return G_SOURCE_CONTINUE;
}

void RunTestCommand(const std::string& line) {
  // Splits at the first space: "dialog ok" gives dialog and ok, and later spaces stay in the
  // argument. A line without a space is all command.
  size_t sp = line.find(' ');
  std::string cmd = line.substr(0, sp);
  std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  if (cmd == "activate") {
    auto it = g.items.find(arg);
    if (it != g.items.end()) gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  } else if (cmd == "snapshot" && g.web_view) {
    webkit_web_view_get_snapshot(
        g.web_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* o, GAsyncResult* res, gpointer p) {
          auto* dest = static_cast<std::string*>(p);
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
          if (s && cairo_surface_write_to_png(s, dest->c_str()) == CAIRO_STATUS_SUCCESS) {
            TestEvent("snapshot " + *dest);
          } else {
            TestEvent("snapshot-failed");
          }
          if (s) cairo_surface_destroy(s);
          delete dest;
        },
        new std::string(arg));
  } else if (cmd == "title") {
    // Clearing the flag makes ReportPageShown answer again for a page already reported.
    g.page_shown_reported = false;
    ReportPageShown();
  } else if (cmd == "click" && g.web_view) {
    // DumpJson quotes and escapes the address, so it stays one string literal in the script.
    // Clicking a real link sends it through OnDecidePolicy as a user's click would be.
    std::string js = "(function(){var a=document.createElement('a');a.href=" +
                     base::DumpJson(base::Json(arg)) + ";document.body.appendChild(a);a.click();})()";
    webkit_web_view_evaluate_javascript(g.web_view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  } else if (cmd == "js" && g.web_view) {
    webkit_web_view_evaluate_javascript(g.web_view, arg.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  } else if (cmd == "dialog" && g.page_dialog) {
    gtk_dialog_response(GTK_DIALOG(g.page_dialog), arg == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
  } else if (cmd == "close") {
    OnWindowDelete(g.window, nullptr, nullptr);
  } else if (cmd == "rss") {
    auto st = base::ReadWholeFile("/proc/self/status");
    size_t p = st.data.find("VmRSS:");
    // Takes the text between "VmRSS:" (6 characters) and the line end: with the label at 100 and
    // the newline at 120, 14 characters from 106. g_strstrip then trims the padding.
    std::string v = p == std::string::npos ? "?" : st.data.substr(p + 6, st.data.find('\n', p) - p - 6);
    TestEvent("rss " + std::string(g_strstrip(v.data())));
  }
}

// ---------------------------------------------------------------------------
// Application.

void OnStartup(GApplication* app, gpointer) {
  // Keeps the application alive by itself, so it does not depend on a window being open.
  g_application_hold(app);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // Both values are in seconds: a core that hangs makes a request fail after 5.
  g.soup = soup_session_new_with_options("timeout", 5, "idle-timeout", 30, nullptr);
  // Loopback requests go straight to the core, never through a proxy.
  GProxyResolver* direct = g_simple_proxy_resolver_new(nullptr, nullptr);
  soup_session_set_proxy_resolver(g.soup, direct);
  g_object_unref(direct);
  // An ephemeral context keeps cookies, cache and page storage in memory, so nothing of the
  // console session stays on disk.
  g.web_context = webkit_web_context_new_ephemeral();
  g_signal_connect(g.web_context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);

  BuildTray();

  g.window = gtk_application_window_new(GTK_APPLICATION(app));
  gtk_window_set_title(GTK_WINDOW(g.window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(g.window), 940, 680);
  GdkGeometry geo{};
  geo.min_width = 780;
  geo.min_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(g.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(g.window), GTK_WIN_POS_CENTER);
  gtk_window_set_icon_name(GTK_WINDOW(g.window), "ombrix");
  g_signal_connect(g.window, "delete-event", G_CALLBACK(OnWindowDelete), nullptr);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_accel_group_connect(accel, GDK_KEY_r, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(+[]() { ReloadConsole(); }), nullptr, nullptr));
  gtk_accel_group_connect(accel, GDK_KEY_w, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(+[]() { OnWindowDelete(g.window, nullptr, nullptr); }),
                                         nullptr, nullptr));
  gtk_accel_group_connect(accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(+[]() { BeginQuit(); }), nullptr, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(g.window), accel);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib delivers these from the main loop and not in signal context, so BeginQuit may use GTK.
    // The source stays installed, so a second signal does not kill the shell while it waits for
    // the core.
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      BeginQuit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  if (!g.test_dir.empty()) g_timeout_add(100, OnTestCommands, nullptr);

  StartCoreProcessAndConnect();
}

// The first activation is this start; later ones come from a second launch
// of the program and bring the window forward.
void OnActivate(GApplication*, gpointer) {
  if (g.is_terminating) return;
  if (g.first_activate) {
    g.first_activate = false;
    // A minimized start leaves the window hidden and creates no web view until the user opens it.
    if (g.start_minimized) return;
  }
  ShowWindow();
}

std::string SelfPath() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. One byte
  // of the buffer is left spare.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "ombrix-desktop";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv) {
  g.start_us = g_get_monotonic_time();
  // GTK sees only the program name; the shell's own options are read below and would be unknown to
  // GApplication.
  std::vector<char*> gtk_args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--minimized") {
      g.start_minimized = true;
    } else if (a == "--test-hooks" && i + 1 < argc) {
      g.test_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--minimized]\n", argv[0]);
      return 2;
    }
  }
  // Set before the application runs, because OnStartup launches the core with this path and the
  // log directory.
  g.shell_path = SelfPath();
  g.log_dir = CoreLogDir(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  // The relay's children must not inherit a blocked signal from whoever
  // started the shell; the shell's own mask starts clean too.
  sigset_t empty;
  sigemptyset(&empty);
  pthread_sigmask(SIG_SETMASK, &empty, nullptr);

  g.app = gtk_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(g.app, "startup", G_CALLBACK(OnStartup), nullptr);
  g_signal_connect(g.app, "activate", G_CALLBACK(OnActivate), nullptr);
  // Blocks until g_application_quit. In a second launch it passes the activation to the running
  // instance and returns without starting a core.
  int rc = g_application_run(G_APPLICATION(g.app), static_cast<int>(gtk_args.size()), gtk_args.data());
  g_object_unref(g.app);
  return rc;
}
