#pragma once
// What App needs of the program's window: the desktop shell. App talks only to this
// interface; the loopback bridge (headless, browser) and the GTK window implement it.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/stop_signal.h"

namespace vestrel::app {

struct WindowOptions {
    std::string Title;
    int Width = 0;
    int Height = 0;
    int MinWidth = 0;
    int MinHeight = 0;
    uint8_t BackgroundR = 255, BackgroundG = 255, BackgroundB = 255, BackgroundA = 255;
};

// A bound method receives the page's arguments as a JSON array and answers with a
// JSON value (null for methods without a result) or an error whose text the page sees.
using BoundMethod = std::function<Result<json::Json>(const json::Json& args)>;
using MethodTable = std::map<std::string, BoundMethod, std::less<>>;

struct ShellHooks {
    // Called once when the window exists, on a thread of its own; receives the shell
    // context (fired when the shell ends).
    std::function<void(const StopSignal& shellContext)> Startup;
    // Called once when the application ends, before Run returns.
    std::function<void(const StopSignal& shellContext)> Shutdown;
    // Asked on every close and quit request; true keeps the application running.
    std::function<bool(const StopSignal& shellContext)> BeforeClose;
};

enum class BoxButtons { Ok, YesNoCancel, OkCancel, YesNo };
enum class BoxIcon { Information, Question, Warning, Error };
enum class BoxAnswer { Ok, Cancel, Yes, No, Closed };

struct MessageBoxRequest {
    std::string Text;
    std::string Caption;
    BoxButtons Buttons = BoxButtons::Ok;
    BoxIcon Icon = BoxIcon::Information;
    BoxAnswer DefaultButton = BoxAnswer::Ok;
    // What a shell without a screen answers (the text then goes to standard error).
    BoxAnswer HeadlessAnswer = BoxAnswer::Closed;
};

class Shell {
  public:
    virtual ~Shell() = default;

    // Blocks until the application ends; an error when the shell cannot start.
    virtual Status Run(const WindowOptions& options, const ShellHooks& hooks,
                       const MethodTable& methods) = 0;
    // Delivers the payload to every page subscriber of `name`; returns at once.
    virtual void Emit(const std::string& name, const json::Json& payload) = 0;
    // Modal dialogs; cancelling gives an empty list or empty text, not an error.
    virtual Result<std::vector<std::string>> OpenFilesDialog(const StopSignal& ctx,
                                                             const std::string& title) = 0;
    virtual Result<std::string> OpenFolderDialog(const StopSignal& ctx,
                                                 const std::string& title) = 0;
    virtual BoxAnswer MessageBox(const MessageBoxRequest& request) = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    // Asks the before-close hook; only when it answers false does Run return.
    virtual void Quit() = 0;
};

}  // namespace vestrel::app
