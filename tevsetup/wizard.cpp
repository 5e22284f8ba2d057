/*
 * Runs the setup behind one window whose controls are created once and shown or hidden page by
 * page. RunWizard prepares the common controls and COM; Run then creates the window, picks the
 * first page and dispatches messages until the window is destroyed. StartOperation settles the
 * command before it starts the worker, whose progress, steps, rollback and end come back as window
 * messages that Handle turns into control changes. The controller carries cancel, hold and pause
 * to the operation, and its commit point decides whether a cancel still counts. Finish joins the
 * worker before it reads the result and fills the end page.
 */
#include "wizard.h"

#include "exit_codes.h"
#include "strings.h"
#include "install_database.h"
#include "text.h"

#include "tev/in_use.h"

#include <commctrl.h>
#include <shellapi.h>
#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

// An install passes these in order. An installed product goes from Welcome straight to Progress,
// verbs that install nothing begin at Confirm, a passive run begins at Progress, and a refused
// setup shows End at once.
enum class Page { Welcome, Folder, Confirm, Progress, End };

// These names go to the texts file and stay the same in every UI language, unlike the page titles.
const wchar_t* PageName(Page page)
{
    switch (page) {
    case Page::Welcome: return L"welcome";
    case Page::Folder: return L"folder";
    case Page::Confirm: return L"confirm";
    case Page::Progress: return L"progress";
    case Page::End: return L"end";
    }
    return L"";
}

// Next and Cancel take the ids of a dialog's OK and Cancel, because IsDialogMessageW turns Enter
// and Escape into commands with those ids. The others count on from 100, clear of the standard
// ones.
enum ControlId : int {
    kNext = IDOK,
    kCancel = IDCANCEL,
    kBack = 100,
    kBrowse,
    kOpenLog,
    kFolderEdit,
    kRepair,
    kRemove,
};

constexpr wchar_t kWindowClass[] = L"TEVSetupWizard";
// The bar's full length; a position of 250 is a quarter of it.
constexpr int kProgressRange = 1000;

// Layout in pixels at 96 dots per inch, scaled to the screen's.
constexpr int kClientWidth = 540;
constexpr int kClientHeight = 370;
constexpr int kHeaderHeight = 70;
constexpr int kMargin = 24;
constexpr int kButtonWidth = 96;
constexpr int kButtonHeight = 28;

// The folder browser's callback: `data` is the folder to open at.
int CALLBACK OpenAtFolder(HWND dialog, UINT message, LPARAM, LPARAM data)
{
    // The message comes once the dialog exists, the earliest it can take a selection. TRUE says
    // that `data` is a path string and not an item list.
    if (message == BFFM_INITIALIZED)
        SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, data);
    return 0;
}

std::wstring WindowText(HWND control)
{
    // One character more than the length, for the null that GetWindowTextW writes. The length may
    // be an overestimate, so the text is then cut to the number of characters really copied; an
    // empty control gives an empty string.
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Holds the window, its controls and the state of the one operation it can run. Members are built
// in the order of their declaration, which matters here: the controller is handed the link, and
// the worker is handed the command, the controller and the link.
class Wizard {
public:
    explicit Wizard(const WizardInput& input)
        : input(input), command(input.command), link(input.link), controller(link, input.log, input.options.pauseAt),
          worker(command, input.program, input.log, input.logPath, controller, link)
    {
        // The name used in the texts: the payload's, else the product code, else a general phrase,
        // so the titles have something to insert.
        product = !input.payload.name.empty() ? input.payload.name
            : !command.code.empty()           ? command.code
                                              : Text(IDS_THE_PAYLOAD);
        if (const std::optional<std::wstring> folder = ExpandFolderTokens(input.payload.installDir)) {
            defaultFolder = *folder;
        } else {
            // A token only the engine can settle: shown as it is, and left to the engine.
            defaultFolder = input.payload.installDir;
            engineSettlesDefault = true;
        }
        // A folder given with the command wins over the payload's own. It is taken as it stands,
        // so nothing in it is left to the engine.
        const auto given = command.properties.find(L"INSTALLDIR");
        if (given != command.properties.end()) {
            defaultFolder = given->second;
            engineSettlesDefault = false;
        }
        // The callback keeps this wizard's address while the link belongs to the caller, so the
        // destructor must take it off again.
        link.OnCommitPoint([this] { controller.CommitPointReached(); });
    }
    ~Wizard() { link.OnCommitPoint(nullptr); }

    int Run();

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);

    void CreateControls();
    HWND Control(const wchar_t* type, const wchar_t* text, DWORD style, int id = 0);
    void Place(HWND control, int x, int y, int width, int height) const;
    // From layout pixels to the screen's: at 144 dots per inch 24 becomes 36.
    int Scaled(int pixels) const { return MulDiv(pixels, dpi, 96); }
    void ShowPage(Page page);
    void WriteTexts(const std::wstring& heading) const;
    bool Fits(HWND control, bool isButton, bool isChoice) const;
    void UpdateSpace();
    void Browse();
    void OpenLog();
    void StartOperation();
    void AskToCancel();
    void StartCancelling();
    // The engine's thread, for a step that cannot replace or delete a file
    // held open: sends the question to the window's thread.
    static int32_t InUseHandler(const wchar_t* path, const wchar_t* programs, void* context);
    TEVInUseAnswer AskInUse(const InUseQuestion& question);
    void ChooseMaintenance();
    void ShowCommitted();
    void Finish();
    void Refuse(const std::wstring& heading, const std::wstring& text, int code);
    void PutCloseAtTheRight();
    void ShowDetails(int code, const std::wstring& messageCode = L"");
    static std::wstring Sentence(const std::string& message, std::wstring& messageCode);
    void Close();
    // The first page's last paragraph: what Next and Cancel do.
    std::wstring GoOnSentence(const std::wstring& next, const std::wstring& cancel) const
    {
        return Text(input.anotherRuns ? IDS_GO_ON_WAITING : IDS_GO_ON, {next, cancel});
    }
    std::wstring Title() const
    {
        return input.payload.name.empty() ? Text(IDS_TITLE_GENERIC) : Text(IDS_TITLE_PRODUCT, {input.payload.name});
    }
    // A reinstall counts too: it begins at the welcome page and takes its step kinds from the
    // payload as an install does. Where the wording differs, the verb is asked directly.
    bool Installs() const { return command.verb == Verb::Install || command.verb == Verb::Reinstall; }
    // What the install upgrades, as a sentence of the welcome page.
    std::wstring UpgradeSentence() const
    {
        std::wstring upgrades;
        // Joins the names with commas, "A 1.0, A 1.1"; with nothing to upgrade the whole sentence
        // stays empty.
        for (const std::wstring& older : input.payload.upgrades)
            upgrades += (upgrades.empty() ? L"" : L", ") + older;
        return upgrades.empty() ? L"" : Text(IDS_UPGRADES, {upgrades});
    }

    // Held by reference, so the caller's input must live as long as the wizard.
    const WizardInput& input;
    // A copy, because the pages change its verb, code, payload and properties. It must be complete
    // before the worker starts.
    HostCommand command;
    WindowLink& link;
    SetupController controller;
    EngineWorker worker;

    std::wstring product;
    // What the folder field holds at first; StartOperation compares the field with it to see
    // whether the person changed the folder.
    std::wstring defaultFolder;
    // The default still holds a token, so UpdateSpace must not judge it as a path.
    bool engineSettlesDefault = false;
    HWND window = nullptr;
    int dpi = 96;
    HFONT font = nullptr;
    HFONT titleFont = nullptr;
    HBRUSH headerBrush = nullptr;
    Page page = Page::Welcome;
    // Set from StartOperation until Finish. Meanwhile Close does nothing, and closing the window
    // means asking to cancel.
    bool running = false;
    // A message box is open. Its own loop goes on dispatching this window's messages, so the
    // operation may end beneath it.
    bool asking = false;
    // The end came while a box was open; AskToCancel calls Finish after the answer.
    bool finishedWhileAsking = false;
    // The person confirmed a cancel, in time or not.
    bool cancelConfirmed = false;
    // Set by the first rollback message and not cleared again; from then on forward progress no
    // longer moves the bar.
    bool rollingBack = false;
    // The furthest position that forward progress has reached on the bar.
    int shownTenths = 0;
    // Leaving before anything ran counts as cancelled, so that is the code until a refusal or a
    // result replaces it.
    int exitCode = exit_code::kCancelled;

    // Child windows, destroyed along with the main window. The fonts and the brush are not, and
    // Run deletes them.
    HWND title = nullptr, subtitle = nullptr, headerLine = nullptr, body = nullptr;
    HWND folderEdit = nullptr, browse = nullptr, space = nullptr;
    HWND repair = nullptr, remove = nullptr;
    HWND step = nullptr, bar = nullptr, detail = nullptr;
    HWND details = nullptr, logLine = nullptr;
    HWND openLog = nullptr, footerLine = nullptr, back = nullptr, next = nullptr, cancel = nullptr;
};

// Returns when the window is gone, with the exit code that AskToCancel, Refuse or Finish left, or
// with the failure code when no window could be created.
int Wizard::Run()
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = Procedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassExW(&windowClass);

    // Read before anything is scaled: the frame below and the placing of the controls both depend
    // on it.
    HDC screen = GetDC(nullptr);
    dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);

    // No sizing border and no maximize box, because the layout is made for one client size.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    // The layout fixes the client area. AdjustWindowRectEx adds caption and borders around it,
    // without which they would take their room from the page.
    RECT frame = {0, 0, Scaled(kClientWidth), Scaled(kClientHeight)};
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_CONTROLPARENT);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    window = CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, Title().c_str(), style,
                             (GetSystemMetrics(SM_CXSCREEN) - width) / 2, (GetSystemMetrics(SM_CYSCREEN) - height) / 2,
                             width, height, nullptr, nullptr, instance, this);
    if (window == nullptr)
        return exit_code::kFailed;
    // The link needs the window before the worker starts: InUseHandler asks the link for it, and
    // without one it schedules the file unasked.
    link.SetWindow(window);
    CreateControls();
    // The quiet and passive levels ask nobody: a file in use waits for the
    // next restart, as with tevhost.
    if (input.options.ui == UiLevel::Full)
        TEVEngineSetInUseHandler(&Wizard::InUseHandler, this);

    ShowWindow(window, SW_SHOWNORMAL);
    // A passive run has no page to answer and starts at once. Otherwise damage is told before a
    // newer installed version, and either leads to the end page without the worker being started.
    if (input.options.ui == UiLevel::Passive)
        StartOperation();
    else if (!input.damage.empty())
        Refuse(Text(IDS_DAMAGED_TITLE), Text(IDS_DAMAGED_TEXT, {input.damage}), exit_code::kFailed);
    else if (!input.newerInstalled.empty())
        Refuse(Text(IDS_NEWER_TITLE),
               Text(IDS_NEWER_TEXT, {input.newerInstalled,
                                     product + (input.payload.version.empty() ? L"" : L" " + input.payload.version)}),
               exit_code::kAlreadyInstalled);
    else
        ShowPage(Installs() ? Page::Welcome : Page::Confirm);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Gives the window a dialog's keys, such as Tab, Enter and Escape. A message handled there
        // must not be dispatched a second time.
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    // A worker still waiting in a hold or a test's pause would keep Join from returning, so both
    // are lifted first. The in-use handler goes after the join, because the engine's thread calls
    // it with this wizard's address.
    controller.Release();
    controller.Resume();
    worker.Join();
    TEVEngineSetInUseHandler(nullptr, nullptr);
    // The controls that drew with these were destroyed with the window, so nothing uses them any
    // more.
    DeleteObject(font);
    DeleteObject(titleFont);
    DeleteObject(headerBrush);
    return exitCode;
}

LRESULT CALLBACK Wizard::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The wizard's address comes with WM_NCCREATE and is kept in the window's user data for the
    // messages that follow. `window` is set here because Handle already needs it before
    // CreateWindowExW returns. Messages that come earlier still find no wizard and take the
    // default path.
    if (message == WM_NCCREATE) {
        auto* wizard = static_cast<Wizard*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(wizard));
        wizard->window = window;
    }
    auto* wizard = reinterpret_cast<Wizard*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return wizard != nullptr ? wizard->Handle(message, wParam, lParam)
                             : DefWindowProcW(window, message, wParam, lParam);
}

// Runs on the window's thread. Most messages are answered with 0 once dealt with; the in-use
// question returns the person's answer, for which the engine's thread is waiting.
LRESULT Wizard::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    // IsDialogMessageW asks this to learn which button Enter presses. The window is no dialog box
    // of the system's, so it has to answer for itself.
    case DM_GETDEFID: return MAKELRESULT(kNext, DC_HASDEFID);
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case kNext:
            // Enter can send this command without a click, so a hidden or disabled Next is checked
            // here: on the progress page, or with a folder that UpdateSpace refused, nothing may
            // start.
            if (!IsWindowVisible(next) || !IsWindowEnabled(next))
                return 0;
            // The installed case must be asked first, or the repair and remove choices would lead
            // to the folder page.
            if (page == Page::Welcome && input.installed)
                ChooseMaintenance();
            else if (page == Page::Welcome)
                ShowPage(Page::Folder);
            else if (page == Page::Folder || page == Page::Confirm)
                StartOperation();
            else if (page == Page::End)
                Close();
            return 0;
        case kBack:
            if (page == Page::Folder)
                ShowPage(Page::Welcome);
            return 0;
        case kCancel: AskToCancel(); return 0;
        case kBrowse: Browse(); return 0;
        case kOpenLog: OpenLog(); return 0;
        case kFolderEdit:
            // CreateControls fills the field as well, which sends EN_CHANGE while the page is
            // still Welcome; the page test leaves that one out.
            if (HIWORD(wParam) == EN_CHANGE && page == Page::Folder) {
                UpdateSpace();
                WriteTexts(L"folder typed: " + WindowText(folderEdit));
            }
            return 0;
        }
        break;
    // The title bar's close takes the way of Cancel. The default handling would destroy the window
    // in the middle of an operation.
    case WM_CLOSE: AskToCancel(); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    case WM_CTLCOLORSTATIC: {
        const auto control = reinterpret_cast<HWND>(lParam);
        auto* dc = reinterpret_cast<HDC>(wParam);
        // These two lie on the header band and take its colours, the other texts those of the
        // window's face. The brush returned fills the background behind the text; both brushes
        // exist already, so none is created for each message.
        if (control == title || control == subtitle) {
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            return reinterpret_cast<LRESULT>(headerBrush);
        }
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        // Only the band is painted here: the class's background brush fills the rest, and
        // WS_CLIPCHILDREN keeps the band from covering the controls on it.
        RECT header = {0, 0, Scaled(kClientWidth), Scaled(kHeaderHeight)};
        FillRect(dc, &header, headerBrush);
        EndPaint(window, &paint);
        return 0;
    }
    case kProgressMessage: {
        // Posted messages may overtake nothing, but never let the bar go back.
        const int tenths = static_cast<int>(wParam);
        // With 400 shown, a 390 is dropped. During a rollback the bar takes its position from
        // kRollbackMessage alone.
        if (!rollingBack && tenths > shownTenths) {
            shownTenths = tenths;
            SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(tenths), 0);
        }
        return 0;
    }
    // The message is just a signal; the words are fetched from the link.
    case kStepMessage: SetWindowTextW(detail, link.Step().c_str()); return 0;
    // The rollback has a bar of its own, in the paused colour: it starts
    // empty and fills as the steps are undone.
    case kRollbackMessage:
        SendMessageW(bar, PBM_SETPOS, wParam, 0);
        // The colour and the test's entry are due once, at the first rollback message; later ones
        // move the bar only.
        if (!rollingBack) {
            rollingBack = true;
            SendMessageW(bar, PBM_SETSTATE, PBST_PAUSED, 0);
            WriteTexts(L"rolling back");
        }
        return 0;
    // For the tests: wParam tells where the operation paused, the commit or a number.
    case kPausedMessage:
        WriteTexts(L"paused: " + (wParam == kPauseAtCommit ? std::wstring(L"commit") : std::to_wstring(wParam)));
        return 0;
    // Both come while the question is open too: its box dispatches them.
    case kHeldMessage: WriteTexts(L"held"); return 0;
    case kCommittedMessage: ShowCommitted(); return 0;
    case kInUseMessage: return AskInUse(*reinterpret_cast<const InUseQuestion*>(lParam));
    case kFinishedMessage:
        // Finish turns the page, which must not happen beneath an open question, so the end is
        // noted and handled after the answer.
        if (asking)
            finishedWhileAsking = true;
        else
            Finish();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The control starts with no size and stays hidden unless `style` says WS_VISIBLE; Place and
// ShowPage do the rest. It is given `font`, which must exist by then. For a child window the menu
// parameter carries the id.
HWND Wizard::Control(const wchar_t* type, const wchar_t* text, DWORD style, int id)
{
    HWND control = CreateWindowExW(0, type, text, WS_CHILD | style, 0, 0, 0, 0, window,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                                   nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return control;
}

// Takes layout pixels and scales them itself, so callers must not scale. It does not repaint;
// ShowPage redraws the whole window at its end.
void Wizard::Place(HWND control, int x, int y, int width, int height) const
{
    MoveWindow(control, Scaled(x), Scaled(y), Scaled(width), Scaled(height), FALSE);
}

// Makes the fonts and the brush first, as Control hands the font on, and then the controls of all
// pages. Pages share the same area, so all but the header and the footer line start hidden.
void Wizard::CreateControls()
{
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW face = metrics.lfMessageFont;
    // The message font is sized for the system's DPI; at least 9 points.
    const LONG minimum = -MulDiv(9, dpi, 72);
    // Heights are negative here, so the greater number is the smaller font: at 96 dots per inch
    // the minimum is -12, and a face of -11 becomes -12.
    if (face.lfHeight > minimum)
        face.lfHeight = minimum;
    font = CreateFontIndirectW(&face);
    face.lfWeight = FW_BOLD;
    // A quarter larger than the text: -12 becomes -15.
    face.lfHeight = face.lfHeight * 5 / 4;
    titleFont = CreateFontIndirectW(&face);
    headerBrush = CreateSolidBrush(GetSysColor(COLOR_WINDOW));

    const int bodyWidth = kClientWidth - 2 * kMargin;
    // Without SS_NOPREFIX an ampersand in a product's name would vanish and underline the next
    // letter.
    title = Control(WC_STATICW, L"", WS_VISIBLE | SS_LEFT | SS_NOPREFIX);
    SendMessageW(title, WM_SETFONT, reinterpret_cast<WPARAM>(titleFont), FALSE);
    Place(title, kMargin - 8, 12, bodyWidth, 26);
    subtitle = Control(WC_STATICW, L"", WS_VISIBLE | SS_LEFT | SS_NOPREFIX);
    Place(subtitle, kMargin, 40, bodyWidth, 22);
    headerLine = Control(WC_STATICW, L"", WS_VISIBLE | SS_ETCHEDHORZ);
    Place(headerLine, 0, kHeaderHeight, kClientWidth, 2);

    body = Control(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX);
    Place(body, kMargin, kHeaderHeight + 18, bodyWidth, 110);

    // Tab order is creation order.
    folderEdit = Control(WC_EDITW, L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, kFolderEdit);
    Place(folderEdit, kMargin, kHeaderHeight + 82, bodyWidth - kButtonWidth - 10, kButtonHeight - 4);
    browse = Control(WC_BUTTONW, Text(IDS_BROWSE).c_str(), WS_TABSTOP | BS_PUSHBUTTON, kBrowse);
    Place(browse, kClientWidth - kMargin - kButtonWidth, kHeaderHeight + 80, kButtonWidth, kButtonHeight);
    space = Control(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX);
    Place(space, kMargin, kHeaderHeight + 124, bodyWidth, 60);

    // WS_GROUP begins a group that the Remove button, created next without it, belongs to. So
    // checking one clears the other, and the arrow keys move between them.
    repair = Control(WC_BUTTONW, L"", WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, kRepair);
    Place(repair, kMargin + 12, kHeaderHeight + 90, bodyWidth - 12, 24);
    remove = Control(WC_BUTTONW, L"", BS_AUTORADIOBUTTON, kRemove);
    Place(remove, kMargin + 12, kHeaderHeight + 120, bodyWidth - 12, 24);
    SendMessageW(repair, BM_SETCHECK, BST_CHECKED, 0);

    step = Control(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX);
    // Two lines: a longer language needs them for the step.
    Place(step, kMargin, kHeaderHeight + 14, bodyWidth, 38);
    bar = Control(PROGRESS_CLASSW, L"", 0);
    Place(bar, kMargin, kHeaderHeight + 56, bodyWidth, 22);
    // The same range as the progress messages use, so their positions are set without converting.
    SendMessageW(bar, PBM_SETRANGE32, 0, kProgressRange);
    detail = Control(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
    Place(detail, kMargin, kHeaderHeight + 90, bodyWidth, 24);

    // The end page's small print, for whoever asks what happened.
    details = Control(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS);
    Place(details, kMargin, kHeaderHeight + 132, bodyWidth, 20);
    logLine = Control(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX | SS_PATHELLIPSIS);
    Place(logLine, kMargin, kHeaderHeight + 152, bodyWidth, 20);
    openLog = Control(WC_BUTTONW, Text(IDS_OPEN_LOG).c_str(), WS_TABSTOP | BS_PUSHBUTTON, kOpenLog);
    Place(openLog, kMargin, kHeaderHeight + 178, 140, kButtonHeight);

    footerLine = Control(WC_STATICW, L"", WS_VISIBLE | SS_ETCHEDHORZ);
    Place(footerLine, 0, kClientHeight - 54, kClientWidth, 2);
    const int buttonsTop = kClientHeight - 40;
    // Placed from the right edge: Back begins at 204, Next at 308 and Cancel at 420, which leaves
    // 8 pixels between the first two and 16 before Cancel.
    back = Control(WC_BUTTONW, Text(IDS_BACK).c_str(), WS_TABSTOP | BS_PUSHBUTTON, kBack);
    Place(back, kClientWidth - kMargin - 3 * kButtonWidth - 24, buttonsTop, kButtonWidth, kButtonHeight);
    next = Control(WC_BUTTONW, Text(IDS_NEXT).c_str(), WS_TABSTOP | BS_DEFPUSHBUTTON, kNext);
    Place(next, kClientWidth - kMargin - 2 * kButtonWidth - 16, buttonsTop, kButtonWidth, kButtonHeight);
    cancel = Control(WC_BUTTONW, Text(IDS_CANCEL).c_str(), WS_TABSTOP | BS_PUSHBUTTON, kCancel);
    Place(cancel, kClientWidth - kMargin - kButtonWidth, buttonsTop, kButtonWidth, kButtonHeight);

    SetWindowTextW(folderEdit, defaultFolder.c_str());
}

// Sets the visibility of each control that depends on the page, so nothing stays over from the
// page before, then the texts and the focus. The buttons are enabled before the texts are written,
// because UpdateSpace may have to disable Next again.
void Wizard::ShowPage(Page shown)
{
    page = shown;
    const std::wstring version = input.payload.version.empty() ? L"" : L" " + input.payload.version;
    auto show = [](HWND control, bool visible) { ShowWindow(control, visible ? SW_SHOWNA : SW_HIDE); };
    // Above the folder's field the text has room for two lines only.
    const bool choosing = shown == Page::Welcome && input.installed;
    // From 88 a height of 60 ends at 148, above the folder field at 152 and the choices at 160.
    // The full 110 would cover them.
    Place(body, kMargin, kHeaderHeight + 18, kClientWidth - 2 * kMargin, shown == Page::Folder || choosing ? 60 : 110);
    show(body, shown != Page::Progress);
    show(folderEdit, shown == Page::Folder);
    show(browse, shown == Page::Folder);
    show(space, shown == Page::Folder);
    show(repair, shown == Page::Welcome && input.installed);
    show(remove, shown == Page::Welcome && input.installed);
    show(step, shown == Page::Progress);
    show(bar, shown == Page::Progress);
    show(detail, shown == Page::Progress);
    show(openLog, shown == Page::End);
    show(details, shown == Page::End);
    show(logLine, shown == Page::End);
    show(back, shown == Page::Welcome || shown == Page::Folder);
    show(next, shown != Page::Progress);
    show(cancel, shown != Page::End);
    // On the welcome page Back is shown but disabled, as no page comes before it.
    EnableWindow(back, shown == Page::Folder);
    EnableWindow(next, TRUE);
    EnableWindow(cancel, TRUE);

    HWND focus = next;
    switch (shown) {
    case Page::Welcome:
        SetWindowTextW(subtitle, (product + version).c_str());
        if (input.installed) {
            SetWindowTextW(title, Text(IDS_INSTALLED_TITLE, {product}).c_str());
            SetWindowTextW(body, Text(IDS_INSTALLED_TEXT, {product + version,
                                                           GoOnSentence(Text(IDS_NEXT_WORD), Text(IDS_CANCEL_LEAVES))})
                                     .c_str());
            SetWindowTextW(repair, Text(IDS_REPAIR_CHOICE, {product}).c_str());
            SetWindowTextW(remove, Text(IDS_REMOVE_CHOICE, {product}).c_str());
            SetWindowTextW(next, Text(IDS_NEXT).c_str());
            // The focus goes to the choice that is checked, so Enter and the arrow keys start from
            // it.
            focus = SendMessageW(remove, BM_GETCHECK, 0, 0) == BST_CHECKED ? remove : repair;
            break;
        }
        SetWindowTextW(title, Text(IDS_WELCOME_TITLE, {product}).c_str());
        SetWindowTextW(body, Text(IDS_WELCOME_TEXT, {product + version, UpgradeSentence(),
                                                     GoOnSentence(Text(IDS_NEXT_WORD), Text(IDS_CANCEL_LEAVES))})
                                 .c_str());
        SetWindowTextW(next, Text(IDS_NEXT).c_str());
        break;
    case Page::Folder:
        SetWindowTextW(title, Text(IDS_FOLDER_TITLE).c_str());
        SetWindowTextW(subtitle, Text(IDS_FOLDER_SUBTITLE, {product}).c_str());
        SetWindowTextW(body, Text(IDS_FOLDER_TEXT, {product}).c_str());
        SetWindowTextW(next, Text(IDS_INSTALL).c_str());
        UpdateSpace();
        // The whole folder is selected, so typing replaces it.
        SendMessageW(folderEdit, EM_SETSEL, 0, -1);
        focus = folderEdit;
        break;
    case Page::Confirm: {
        const bool uninstall = command.verb == Verb::Uninstall;
        // Without a payload name `product` may be the code itself; the code is added only when it
        // tells more than the name.
        const std::wstring what = !command.code.empty() && product != command.code
            ? Text(IDS_WITH_CODE, {product, command.code})
            : product;
        SetWindowTextW(title, Text(uninstall ? IDS_REMOVE_TITLE : IDS_SETUP_OF, {product}).c_str());
        SetWindowTextW(subtitle, (product + version).c_str());
        const std::wstring text = command.verb == Verb::Uninstall
            ? Text(IDS_REMOVE_TEXT, {what, GoOnSentence(Text(IDS_UNINSTALL_WORD), Text(IDS_CANCEL_KEEPS))})
            : command.verb == Verb::Cache ? Text(IDS_CACHE_TEXT, {what})
                                          : Text(IDS_RECOVER_TEXT);
        SetWindowTextW(body, text.c_str());
        SetWindowTextW(next, Text(uninstall ? IDS_UNINSTALL : IDS_START).c_str());
        break;
    }
    case Page::Progress: {
        const UINT doing = command.verb == Verb::Uninstall ? IDS_REMOVING : command.verb == Verb::Cache ? IDS_CACHING
                           : command.verb == Verb::Recover   ? IDS_RECOVERING
                           : command.verb == Verb::Reinstall ? IDS_REPAIRING
                                                             : IDS_INSTALLING;
        SetWindowTextW(title, Text(doing, {product}).c_str());
        SetWindowTextW(subtitle, Text(IDS_PLEASE_WAIT).c_str());
        SetWindowTextW(step, (Text(doing, {product + version}) + L"...").c_str());
        // Until the first step: the engine unpacks and checks.
        SetWindowTextW(detail, Text(IDS_PREPARING).c_str());
        // Next is hidden on this page and could not take the keyboard.
        focus = cancel;
        break;
    }
    case Page::End: break;
    }
    SetFocus(focus);
    SendMessageW(window, DM_SETDEFID, kNext, 0);
    // Place moved the text without repainting, so everything is redrawn here, and at once instead
    // of at the next paint message.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    // The end page's texts come after the operation's result: Finish writes them.
    if (shown != Page::End)
        WriteTexts(L"page: " + std::wstring(PageName(shown)));
}

} // namespace

// Adds UTF-8 text at the end of the file and creates it when needed. Without a path nothing is
// wanted, and a file that cannot be opened is passed over, as the setup does not depend on it.
// Sharing lets a test read the file while the window is open.
void AppendToTextsFile(const std::wstring& path, const std::wstring& text)
{
    if (path.empty())
        return;
    const std::string utf8 = Utf8(text);
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(file);
}

namespace {

// The texts as the controls hold them, for the tests that drive the window.
void Wizard::WriteTexts(const std::wstring& heading) const
{
    if (input.options.textsFile.empty())
        return;
    std::wstring text = heading + L"\r\n";
    for (HWND control : {title, subtitle, body, folderEdit, browse, space, repair, remove, step, bar, detail, details,
                         logLine, openLog,
                         back, next, cancel}) {
        // The control's own flag is read, since IsWindowVisible would also ask about the parent
        // window.
        if ((GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) == 0)
            continue;
        wchar_t type[64] = {};
        GetClassNameW(control, type, static_cast<int>(std::size(type)));
        const std::wstring kind = type;
        std::wstring line;
        if (kind == PROGRESS_CLASSW) {
            line = L"progress: " + std::to_wstring(SendMessageW(control, PBM_GETPOS, 0, 0));
        } else {
            std::wstring value = WindowText(control);
            // Breaks become spaces to keep a control on one line. In the loop after this, the
            // search goes on behind the character that follows a removed marker, so "&Next" gives
            // "Next" and "&&" keeps one "&".
            std::replace(value.begin(), value.end(), L'\r', L' ');
            std::replace(value.begin(), value.end(), L'\n', L' ');
            // The mnemonic's marker, as a person does not see it.
            for (size_t at = value.find(L'&'); at != std::wstring::npos; at = value.find(L'&', at + 1))
                value.erase(at, 1);
            const bool isButton = CompareStringOrdinal(type, -1, WC_BUTTONW, -1, TRUE) == CSTR_EQUAL;
            // The button's kind is a number in the low bits and not a flag, so it is masked out
            // and compared whole.
            const bool isChoice = isButton && (GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON;
            const wchar_t* label = CompareStringOrdinal(type, -1, WC_EDITW, -1, TRUE) == CSTR_EQUAL ? L"edit"
                : isChoice ? (SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED ? L"choice (chosen)" : L"choice")
                : isButton ? (IsWindowEnabled(control) ? L"button" : L"button (disabled)")
                           : L"text";
            line = std::wstring(label) + L": " + value;
            // A text that does not fit is written a second time as an overflow, which lets a test
            // find it in each language.
            if (!Fits(control, isButton, isChoice))
                line += L"\r\noverflow: " + value;
        }
        text += line + L"\r\n";
    }
    AppendToTextsFile(input.options.textsFile, text);
}

// Whether the control's text fits it, as its font draws it: a static text
// in its lines (those that cut with an ellipsis always fit), a button's
// label on one line inside its edges, a choice's beside its circle.
bool Wizard::Fits(HWND control, bool isButton, bool isChoice) const
{
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    // Buttons are left out because the same bits have other meanings in their styles.
    if (!isButton && (style & SS_ELLIPSISMASK) != 0)
        return true;
    std::wstring value = WindowText(control);
    if (value.empty())
        return true;
    RECT room;
    GetClientRect(control, &room);
    HDC dc = GetDC(control);
    // A new device context holds the system's default font, so the control's own is selected for
    // measuring and the previous one put back before the release.
    const HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT needed = {0, 0, room.right, 0};
    // DT_CALCRECT draws nothing and only adjusts the rectangle. Wrapped text keeps to the given
    // width and grows in height, a single line grows in width; that is why the height is compared
    // for texts and the width for buttons.
    const UINT format = isButton ? DT_CALCRECT | DT_SINGLELINE : DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX;
    DrawTextW(dc, value.c_str(), static_cast<int>(value.size()), &needed, format);
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    if (!isButton)
        return needed.bottom <= room.bottom;
    // At 96 dots per inch a button 96 wide has room for a label of 88.
    const int edges = isChoice ? Scaled(20) : Scaled(8);
    return needed.right + edges <= room.right;
}

// Runs when the folder page opens and at each change of the field. It shows the space needed and
// free, adds at most one remark, and lets Next be pressed only if the folder is acceptable. A size
// that is not known is shown as unknown and blocks nothing.
void Wizard::UpdateSpace()
{
    const std::wstring folder = WindowText(folderEdit);
    const std::optional<uint64_t> free = FreeBytesFor(folder);
    const std::optional<uint64_t> needed = input.payload.totalSize;
    std::wstring text = Text(IDS_SPACE, {needed ? SizeText(*needed) : Text(IDS_UNKNOWN),
                                         free ? SizeText(*free) : Text(IDS_UNKNOWN)});
    bool enough = true;
    const std::wstring fault = FolderFault(folder);
    // Must come first: the untouched default still holds the engine's token, and the path checks
    // below would refuse it.
    if (engineSettlesDefault && folder == defaultFolder) {
        text += L"\r\n" + Text(IDS_ENGINE_SETTLES);
    } else if (!fault.empty()) {
        text += L"\r\n" + fault;
        enough = false;
    } else if (folder.size() < 3 || folder[1] != L':' || folder[2] != L'\\') {
        // Reached without a drive and backslash at the start: "Tools" and "C:Tools" are refused,
        // while a path that begins with two backslashes may go on.
        if (folder.compare(0, 2, L"\\\\") != 0) {
            text += L"\r\n" + Text(IDS_FULL_PATH, {product});
            enough = false;
        }
    } else if (needed && free && *free < *needed) {
        text += L"\r\n" + Text(IDS_NO_SPACE);
        enough = false;
    }
    SetWindowTextW(space, text.c_str());
    EnableWindow(next, enough);
}

void Wizard::Browse()
{
    BROWSEINFOW info = {};
    info.hwndOwner = window;
    const std::wstring prompt = Text(IDS_BROWSE_PROMPT, {product});
    info.lpszTitle = prompt.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    // The browser opens at the typed folder, or the nearest one above it
    // that exists.
    std::wstring start = WindowText(folderEdit);
    // With C:\Apps as the last folder that exists, C:\Apps\New\Tool is cut to C:\Apps\New and then
    // to C:\Apps. If that is missing too, its separator at 2 would leave "C:", so three characters
    // are kept, and "C:\" ends the loop.
    while (start.size() > 3 && GetFileAttributesW(start.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const size_t separator = start.find_last_of(L"\\/");
        if (separator == std::wstring::npos)
            break;
        start.resize(separator < 3 ? 3 : separator);
    }
    info.lpfn = OpenAtFolder;
    // `info` points into `start` and `prompt`, so both must stay unchanged until the browser
    // returns.
    info.lParam = reinterpret_cast<LPARAM>(start.c_str());
    PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
    // Nothing was chosen, and the typed folder stays.
    if (chosen == nullptr)
        return;
    wchar_t path[MAX_PATH];
    // Fails for an item that has no path in the file system; the field then stays as it was.
    if (SHGetPathFromIDListW(chosen, path)) {
        std::wstring folder = path;
        // A product gets a folder of its own inside the one chosen.
        if (!folder.empty() && folder.back() != L'\\')
            folder += L'\\';
        SetWindowTextW(folderEdit, (folder + product).c_str());
    }
    // The browser allocates the item list and leaves it to the caller to free.
    CoTaskMemFree(chosen);
}

// No program may be registered for the log's kind of file, or the file
// may have gone: the person is told, with where it is.
void Wizard::OpenLog()
{
    const auto answer = reinterpret_cast<INT_PTR>(
        ShellExecuteW(window, L"open", input.logFile.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success by a value above 32; it is no real handle.
    if (answer > 32)
        return;
    // Read at once, before another call can replace it. If no error was set, a missing association
    // is given as the reason.
    const DWORD error = GetLastError();
    std::wstring reason = Wide(SystemErrorText(error != ERROR_SUCCESS ? error : ERROR_NO_ASSOCIATION));
    // The system's text may end in a full stop and a line break, which would stand in the middle
    // of the sentence it is put into.
    while (!reason.empty() && (reason.back() == L'.' || reason.back() == L' ' || reason.back() == L'\n'
                               || reason.back() == L'\r'))
        reason.pop_back();
    const std::wstring text = Text(IDS_LOG_NOT_OPENED, {reason, input.logFile});
    // Written before the box opens, since MessageBoxW returns only after the answer.
    AppendToTextsFile(input.options.textsFile, L"log not opened: " + text + L"\r\n");
    MessageBoxW(window, text.c_str(), Text(IDS_OPEN_LOG_TITLE).c_str(), MB_OK | MB_ICONWARNING);
}

// The order matters: folder, step words and page are settled before the worker starts, because
// from then on it runs beside this thread.
void Wizard::StartOperation()
{
    // A passive start and the repair or remove choice come from another page, so the field is not
    // read and the command's properties stay as they are.
    if (page == Page::Folder) {
        const std::wstring folder = WindowText(folderEdit);
        // Left as it came, the engine settles the folder itself, as tevhost would.
        if (folder != defaultFolder || command.properties.count(L"INSTALLDIR") > 0) {
            command.properties[L"INSTALLDIR"] = folder;
            input.log.FileNote("Installation folder chosen: " + Utf8(folder));
        }
    }
    // The step kinds come from the database beside the payload, so without an install or a payload
    // the steps are counted under one name.
    if (Installs() && !command.payload.empty())
        link.LoadSteps(InstallDatabaseOf(FullPath(command.payload)));
    else
        link.UnlistedSteps(Text(command.verb == Verb::Uninstall ? IDS_REMOVING_STEPS : IDS_WORKING_STEPS));
    ShowPage(Page::Progress);
    running = true;
    worker.Start();
}

// Only asks for the cancel: the worker goes on until the engine has stopped, and the progress page
// stays until the finished message. The button is disabled because a second request would change
// nothing.
void Wizard::StartCancelling()
{
    controller.RequestCancel();
    EnableWindow(cancel, FALSE);
    SetWindowTextW(step, Text(IDS_CANCELLING).c_str());
    WriteTexts(L"cancelling");
}

int32_t Wizard::InUseHandler(const wchar_t* path, const wchar_t* programs, void* context)
{
    const Wizard& wizard = *static_cast<const Wizard*>(context);
    const HWND target = wizard.link.Window();
    if (target == nullptr)
        return TEVInUseSchedule;
    InUseQuestion question{path, programs};
    // SendMessageW blocks the engine's thread until the window's thread has answered, so the
    // question can live on this stack and its address stays valid for as long as it is used.
    return static_cast<int32_t>(SendMessageW(target, kInUseMessage, 0, reinterpret_cast<LPARAM>(&question)));
}

// Try Again: the person closed the program and the step tries again now.
// Continue: the change waits for the next restart. Cancel: the step leaves
// it to the restart too, and the engine stops at its next question; its
// rollback takes the schedule back.
TEVInUseAnswer Wizard::AskInUse(const InUseQuestion& question)
{
    const std::wstring holder = question.programs[0] != L'\0' ? question.programs : Text(IDS_IN_USE_UNNAMED);
    // The cancel question may be open already. Its flag is put back and not cleared, or a finished
    // message could turn the page beneath that box.
    const bool wasAsking = asking;
    asking = true;
    WriteTexts(L"in use: " + std::wstring(question.path) + L" (" + holder + L")");
    const int answer = MessageBoxW(window, Text(IDS_IN_USE_QUESTION, {question.path, holder}).c_str(),
                                   Text(IDS_IN_USE_TITLE, {product}).c_str(),
                                   MB_CANCELTRYCONTINUE | MB_ICONWARNING | MB_DEFBUTTON2);
    asking = wasAsking;
    if (answer == IDTRYAGAIN) {
        WriteTexts(L"in use: try again");
        return TEVInUseRetry;
    }
    // Cancel counts only while it can still have an effect. After an earlier request or past the
    // commit point it is treated like Continue.
    if (answer == IDCANCEL && !controller.CancelRequested() && !controller.PassedCommitPoint()) {
        cancelConfirmed = true;
        StartCancelling();
    } else {
        WriteTexts(L"in use: continue");
    }
    return TEVInUseSchedule;
}

// The one way for Cancel, Escape and the title bar's close. The end page just closes, and before
// the operation the setup is left as cancelled. During it the person is asked, unless a box is
// open or a cancel was requested before.
void Wizard::AskToCancel()
{
    if (page == Page::End) {
        Close();
        return;
    }
    if (!running) {
        input.log.FileNote("The setup was left before anything was done.");
        exitCode = exit_code::kCancelled;
        Close();
        return;
    }
    if (asking || controller.CancelRequested())
        return;
    if (controller.PassedCommitPoint()) {
        // Nothing is offered that cannot be done; a test's pause ends here.
        WriteTexts(L"too late to cancel");
        controller.Resume();
        return;
    }
    // Below the full level nobody is asked, and closing the window is itself the confirmation.
    bool confirmed = true;
    if (input.options.ui == UiLevel::Full) {
        asking = true;
        // The engine waits at its next question until the person answers;
        // a test's pause gives way to that wait.
        controller.Hold();
        // Resume comes after Hold; the other way round the engine could run on between the two.
        controller.Resume();
        const std::wstring question = Text(IDS_CANCEL_QUESTION_TITLE, {product});
        confirmed = MessageBoxW(window, Text(IDS_CANCEL_QUESTION).c_str(), question.c_str(),
                                MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON1)
                    == IDYES;
        asking = false;
    }
    // Kept even when the answer came too late, because Finish uses it to explain a success after a
    // Yes.
    cancelConfirmed = confirmed;
    if (!confirmed) {
        WriteTexts(L"cancel declined");
    } else if (controller.PassedCommitPoint()) {
        // The engine reached its commit point before the answer: what it
        // does now is kept, and the end page says so.
        WriteTexts(L"too late to cancel");
    } else {
        StartCancelling();
    }
    // Lifted whatever the answer was, and after the request, so the engine already finds the
    // cancel when it goes on.
    controller.Release();
    controller.Resume();
    if (finishedWhileAsking)
        Finish();
    else if (IsWindowEnabled(cancel))
        SetFocus(cancel);
}

// Repair is a reinstall from this setup's payload into the folder the
// product registered (else where the engine settles it); Remove is the
// uninstall by the payload's code, as the system's list of programs runs it.
void Wizard::ChooseMaintenance()
{
    if (SendMessageW(remove, BM_GETCHECK, 0, 0) == BST_CHECKED) {
        command.verb = Verb::Uninstall;
        command.code = input.payload.code;
        // The removal goes by the code alone, so the payload is taken out of the command.
        command.payload.clear();
        input.log.FileNote("Chosen: remove the installed " + Utf8(input.payload.code));
    } else {
        command.verb = Verb::Reinstall;
        // A folder given with the command wins over the registered one; with neither, the property
        // stays unset.
        if (command.properties.count(L"INSTALLDIR") == 0 && !input.installedFolder.empty())
            command.properties[L"INSTALLDIR"] = input.installedFolder;
        input.log.FileNote("Chosen: repair the installed " + Utf8(input.payload.code));
    }
    // The page is still Welcome, so the folder field does not touch the property set here.
    StartOperation();
}

void Wizard::ShowCommitted()
{
    // After a cancel was requested its words stay on the page. Otherwise the button is disabled
    // and relabelled, since nothing can be taken back past the commit point.
    if (page != Page::Progress || controller.CancelRequested())
        return;
    EnableWindow(cancel, FALSE);
    SetWindowTextW(cancel, Text(IDS_FINISHING_BUTTON).c_str());
    SetWindowTextW(step, Text(IDS_FINISHING).c_str());
    WriteTexts(L"committed");
}

// Before anything runs: the end page with the reason, and nothing done.
void Wizard::Refuse(const std::wstring& heading, const std::wstring& text, int code)
{
    std::wstring line = text;
    // The log gets one line: a blank line between paragraphs is four characters and becomes one
    // space, not two, and so does a single break.
    for (size_t at = line.find(L"\r\n"); at != std::wstring::npos; at = line.find(L"\r\n", at))
        line.replace(at, line.compare(at, 4, L"\r\n\r\n") == 0 ? 4 : 2, L" ");
    input.log.FileNote(Utf8(line));
    exitCode = code;
    // Turned first, because ShowPage writes no texts for this page; with the page at End, closing
    // keeps the exit code set above.
    ShowPage(Page::End);
    SetWindowTextW(title, heading.c_str());
    const std::wstring version = input.payload.version.empty() ? L"" : L" " + input.payload.version;
    SetWindowTextW(subtitle, input.payload.name.empty() ? L"" : (input.payload.name + version).c_str());
    SetWindowTextW(body, text.c_str());
    ShowDetails(code);
    PutCloseAtTheRight();
    WriteTexts(L"page: end");
}

void Wizard::ShowDetails(int code, const std::wstring& messageCode)
{
    // The longer text is for a message that carried a code; a refusal, a success and a cancel have
    // none.
    SetWindowTextW(details, Text(messageCode.empty() ? IDS_DETAILS : IDS_DETAILS_MESSAGE,
                                 {std::to_wstring(code), messageCode})
                                .c_str());
    SetWindowTextW(logLine, Text(IDS_THE_LOG, {input.logFile}).c_str());
}

// The engine's message as a sentence: its code ("DF101: ") goes to the
// details, and the step it came from ("(Seq 10)") stays in the log.
std::wstring Wizard::Sentence(const std::string& message, std::wstring& messageCode)
{
    std::wstring text = Wide(message);
    // "DF101: Cannot copy (Seq 10)" gives the code "DF101" and keeps "Cannot copy (Seq 10)" for
    // the next step. A message of another shape stays whole and leaves `messageCode` empty.
    if (text.size() > 7 && text[0] == L'D' && text[5] == L':' && text[6] == L' '
        && std::all_of(text.begin() + 2, text.begin() + 5, [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
        messageCode = text.substr(0, 5);
        text.erase(0, 7);
    }
    // The last "(Seq " counts, and only if the text ends with a bracket, so one followed by more
    // words is kept.
    const size_t step = text.rfind(L"(Seq ");
    if (step != std::wstring::npos && !text.empty() && text.back() == L')')
        text.erase(step);
    return text;
}

void Wizard::Finish()
{
    // Cleared first, as Close does nothing while it is set. The join must come before the result
    // is read, because the worker's thread produces it.
    running = false;
    worker.Join();
    const OperationResult& result = worker.Result();
    exitCode = result.exitCode;
    // Nobody waits for an end page here; the exit code is already taken over.
    if (input.options.ui == UiLevel::Passive) {
        Close();
        return;
    }
    // The last progress message may have stopped short of the end, so a success fills the bar
    // itself.
    if (result.outcome == Outcome::Succeeded) {
        shownTenths = kProgressRange;
        SendMessageW(bar, PBM_SETPOS, kProgressRange, 0);
    }
    // Written before the page turns, while the bar is still shown with its final position.
    WriteTexts(L"page: progress (at its end)");
    ShowPage(Page::End);
    const bool uninstall = command.verb == Verb::Uninstall;
    std::wstring heading, text, messageCode;
    switch (result.outcome) {
    case Outcome::Succeeded:
        // Reinstall is asked before Installs, which is true for it as well; the last title is left
        // for the cache and recover verbs.
        heading = Text(uninstall                        ? IDS_REMOVED_TITLE
                       : command.verb == Verb::Reinstall ? IDS_REPAIRED_TITLE
                       : Installs()                      ? IDS_INSTALLED_DONE_TITLE
                                                         : IDS_FINISHED_TITLE,
                       {product});
        text = uninstall ? Text(IDS_REMOVED_TEXT, {product}) : Text(IDS_FINISHED_TEXT);
        // The person said Yes, but the engine had passed its commit point.
        if (cancelConfirmed)
            text += Text(IDS_TOO_LATE);
        // Never restarted from here: the person may have work open.
        if (result.restartRequired)
            text += Text(IDS_RESTART_REQUIRED);
        break;
    case Outcome::Cancelled:
        heading = Text(IDS_CANCELLED_TITLE);
        text = Text(IDS_CANCELLED_TEXT);
        break;
    case Outcome::Failed:
        heading = Text(IDS_FAILED_TITLE);
        text = Sentence(result.reason, messageCode);
        break;
    }
    SetWindowTextW(title, heading.c_str());
    SetWindowTextW(subtitle, (product + (input.payload.version.empty() ? L"" : L" " + input.payload.version)).c_str());
    SetWindowTextW(body, text.c_str());
    ShowDetails(result.exitCode, messageCode);
    PutCloseAtTheRight();
    WriteTexts(L"page: end");
}

// The end page's one button, Close, takes the place of Cancel.
void Wizard::PutCloseAtTheRight()
{
    SetWindowTextW(next, Text(IDS_CLOSE).c_str());
    RECT place;
    GetWindowRect(cancel, &place);
    // GetWindowRect answers in screen coordinates while MoveWindow takes the parent's; the two
    // points are the rectangle's corners. Cancel is hidden by now but keeps its place.
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
    // Not by Place, which would scale these screen pixels again.
    MoveWindow(next, place.left, place.top, place.right - place.left, place.bottom - place.top, TRUE);
}

void Wizard::Close()
{
    // Destroying the window ends the message loop, so it has to wait until Finish has cleared the
    // flag.
    if (running)
        return;
    DestroyWindow(window);
}

} // namespace

int RunWizard(const WizardInput& input)
{
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    // The folder browser and ShellExecute need COM in a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    int exitCode = 0;
    {
        // The inner block destroys the wizard before COM is given up.
        Wizard wizard(input);
        exitCode = wizard.Run();
    }
    // A repeated initialization also reports success and needs its own counterpart, while a failed
    // one must not be undone.
    if (SUCCEEDED(com))
        CoUninitialize();
    return exitCode;
}
