/*
 * Shows the machine's windows as Qt widgets, either once for a PNG picture or live for a person to
 * use. Take copies a window and its controls into a Snapshot, BuildWindow turns that into a widget
 * tree, and the signals of the widgets go to an ActionSink as Actions. In live mode the program's
 * body runs on a worker thread while the calling thread runs the Qt event loop. A bridge thread
 * performs the queued actions and publishes new snapshots, from which a Qt timer rebuilds the
 * widgets. EnsureApplication has to succeed before a widget is made.
 */
#include "QtBackend.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "Headless.h"
#include "UiInternal.h"
#include "UiScreens.h"

namespace ui::qt {

namespace {

using detail::Kind;
using detail::Window;

// The widgets draw with the system's font; dialog units follow its metrics, as the dialog manager's do.
struct Scale {
    double x = 1, y = 1;
};

// The average letter width and the line height of the Qt font, each divided by the dialog's base
// unit, which must not be zero. With base units 6 and 13, a font averaging 9 pixels wide and 26
// high gives 1.5 and 2, so a 100 by 20 control becomes 150 by 40.
Scale ScaleFor(const Snapshot& dialog, const QFont& font) {
    QFontMetrics fm(font);
    double baseX = fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 52.0;
    double baseY = fm.height();
    return {baseX / dialog.baseUnitX, baseY / dialog.baseUnitY};
}

QString Text(const std::string& s) { return QString::fromLatin1(s.data(), static_cast<int>(s.size())); }

// The rectangle is taken as relative to the parent widget. Width and height are scaled from the
// differences, and fractions are cut off.
void Place(QWidget* widget, const Snapshot& w, const Scale& s) {
    widget->setGeometry(static_cast<int>(w.rect.left * s.x), static_cast<int>(w.rect.top * s.y),
                        static_cast<int>((w.rect.right - w.rect.left) * s.x),
                        static_cast<int>((w.rect.bottom - w.rect.top) * s.y));
    widget->setEnabled(!(w.style & WS_DISABLED));
    // Set explicitly so that a control without WS_VISIBLE stays hidden when its top-level widget
    // is shown.
    widget->setVisible((w.style & WS_VISIBLE) != 0);
}

// Adds one widget per supported control and calls itself for nested dialogs, which use the same
// scale. Texts are collected in child order; combo boxes and tabs add their items one by one.
void BuildChildren(const Snapshot& parent, QWidget* into, const Scale& s, std::vector<std::string>* texts,
                   const ActionSink& sink) {
    for (const Snapshot& w : parent.children) {
        QWidget* widget = nullptr;
        Kind kind = static_cast<Kind>(w.kind);
        bool shown = (w.style & WS_VISIBLE) != 0;
        if (texts && shown && !w.text.empty() && kind != Kind::ComboBox && kind != Kind::Progress &&
            kind != Kind::Dialog)
            texts->push_back(w.text);
        // The lambdas below capture this copy because they outlive the snapshot that w refers to.
        HWND h = w.hwnd;
        switch (kind) {
            case Kind::Dialog: {
                widget = new QWidget(into);
                BuildChildren(w, widget, s, texts, sink);
                break;
            }
            case Kind::Static: {
                auto* label = new QLabel(into);
                // The low bits are compared as a number, not tested as flags: SS_CENTER is 1 and
                // SS_ICON is 3, so a bit test for centring would match icons too. Every icon is
                // drawn as the style's standard warning sign.
                if ((w.style & 0xF) == SS_ICON) {
                    label->setPixmap(
                        label->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
                } else {
                    label->setText(Text(w.text));
                    label->setWordWrap(true);
                    label->setAlignment(((w.style & 0xF) == SS_CENTER ? Qt::AlignHCenter : Qt::AlignLeft) |
                                        Qt::AlignTop);
                }
                widget = label;
                break;
            }
            case Kind::Button: {
                if (w.buttonType == BS_GROUPBOX) {
                    widget = new QGroupBox(Text(w.text), into);
                } else if (w.buttonType == BS_AUTOCHECKBOX || w.buttonType == BS_CHECKBOX ||
                           w.buttonType == BS_AUTO3STATE) {
                    auto* box = new QCheckBox(Text(w.text), into);
                    // Setting the state from code does not raise clicked, so a rebuild cannot send
                    // the program a click of its own.
                    box->setChecked(w.check == BST_CHECKED);
                    if (sink)
                        QObject::connect(box, &QCheckBox::clicked, [sink, h] {
                            sink({Action::Click, h, {}});
                        });
                    widget = box;
                } else {
                    auto* button = new QPushButton(Text(w.text), into);
                    button->setDefault(w.buttonType == BS_DEFPUSHBUTTON);
                    if (sink)
                        QObject::connect(button, &QPushButton::clicked, [sink, h] {
                            sink({Action::Click, h, {}});
                        });
                    widget = button;
                }
                break;
            }
            case Kind::Edit: {
                auto* edit = new QLineEdit(Text(w.text), into);
                edit->setReadOnly((w.style & ES_READONLY) != 0);
                if (w.style & ES_CENTER) edit->setAlignment(Qt::AlignHCenter);
                // A limit of 0 leaves Qt's default maximum in place. Setting a limit also cuts
                // text that is already longer.
                if (w.limit > 0) edit->setMaxLength(w.limit);
                if (sink)
                    QObject::connect(edit, &QLineEdit::textEdited, [sink, h](const QString& t) {
                        // Carries the whole new text of the field, not the single keystroke.
                        // textEdited is raised by a person's edits and not by text set from code.
                        sink({Action::Type, h, t.toStdString()});
                    });
                widget = edit;
                break;
            }
            case Kind::ComboBox: {
                auto* combo = new QComboBox(into);
                for (auto& item : w.items) {
                    combo->addItem(Text(item));
                    if (texts && shown) texts->push_back(item);
                }
                combo->setCurrentIndex(w.selection);
                if (sink)
                    QObject::connect(combo, QOverload<int>::of(&QComboBox::activated),
                                     [sink, h, combo](int i) {
                                         // Both text and index are sent, but BridgeLoop selects by
                                         // the text.
                                         sink({Action::Select, h, combo->itemText(i).toStdString(), i});
                                     });
                // A drop-down list's rectangle includes its list; the closed box is one line high.
                Place(combo, w, s);
                combo->resize(combo->width(), combo->sizeHint().height());
                // Skips the common Place call after the switch, which would bring back the full
                // height with the list.
                continue;
            }
            case Kind::Progress: {
                auto* bar = new QProgressBar(into);
                // The range comes before the value because QProgressBar ignores a value outside
                // its current range.
                bar->setRange(w.low, w.high);
                bar->setValue(w.position);
                bar->setTextVisible(false);
                widget = bar;
                break;
            }
            case Kind::Tab: {
                auto* tabs = new QTabBar(into);
                for (auto& t : w.items) {
                    tabs->addTab(Text(t));
                    if (texts && shown) texts->push_back(t);
                }
                tabs->setCurrentIndex(w.selection);
                if (sink)
                    QObject::connect(tabs, &QTabBar::tabBarClicked, [sink, h](int i) {
                        sink({Action::Tab, h, {}, i});
                    });
                Place(tabs, w, s);
                tabs->resize(tabs->width(), tabs->sizeHint().height());
                continue;
            }
            default:
                // Other kinds get no widget, and their children are not visited.
                continue;
        }
        Place(widget, w, s);
    }
}

// A top-level window: closing it is a request to the program, which decides.
class TopLevel : public QWidget {
  public:
    TopLevel(HWND hwnd, ActionSink sink) : hwnd_(hwnd), sink_(std::move(sink)) {}
    void closeEvent(QCloseEvent* e) override {
        if (sink_) sink_({Action::Close, hwnd_, {}});
        // The widget stays open until a later snapshot no longer contains the window.
        e->ignore();
    }

  private:
    HWND hwnd_;
    ActionSink sink_;
};

}  // namespace

// An unknown handle gives a default Snapshot whose hwnd is null, which BuildWindow answers with
// nullptr.
Snapshot Take(HWND window) {
    Snapshot s;
    Window* w = detail::Find(window);
    if (!w) return s;
    s.hwnd = window;
    s.kind = static_cast<int>(w->kind);
    s.buttonType = w->kind == Kind::Button ? detail::ButtonType(*w) : 0;
    s.text = w->text;
    s.style = w->style;
    s.rect = w->rect;
    s.baseUnitX = w->baseUnitX;
    s.baseUnitY = w->baseUnitY;
    s.check = w->check;
    s.selection = w->selection;
    s.low = w->low;
    s.high = w->high;
    s.position = w->position;
    s.limit = w->limit;
    if (w->kind == Kind::Tab) {
        // Tab texts share the items field with list entries; the kind tells BuildChildren which
        // they are.
        for (auto& t : w->tabs) s.items.push_back(t.text);
    } else {
        s.items = w->items;
    }
    for (HWND c : w->children) {
        // A child that no longer exists is left out, so the tree holds no empty entries for it.
        if (detail::Find(c)) s.children.push_back(Take(c));
    }
    return s;
}

// The caller owns the returned widget and has to show it. The size comes from the snapshot, but
// the position is not applied.
QWidget* BuildWindow(const Snapshot& w, std::vector<std::string>* texts, const ActionSink& sink) {
    if (!w.hwnd) return nullptr;
    auto* top = new TopLevel(w.hwnd, sink);
    top->setWindowTitle(Text(w.text));
    if (texts) texts->push_back(w.text);
    Scale s = ScaleFor(w, top->font());
    top->resize(static_cast<int>((w.rect.right - w.rect.left) * s.x),
                static_cast<int>((w.rect.bottom - w.rect.top) * s.y));
    BuildChildren(w, top, s, texts, sink);
    return top;
}

bool EnsureApplication(bool wantDisplay, std::string* error) {
    // An existing application is reused with whatever platform it started on, so wantDisplay
    // matters only for the first call.
    if (QApplication::instance()) return true;
    bool haveDisplay = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    // A platform named in the environment overrides both checks below. Otherwise a screenshot uses
    // the offscreen platform even when a display exists. The variable has to be set before
    // QApplication is constructed, since the platform is chosen there.
    if (!std::getenv("QT_QPA_PLATFORM")) {
        if (wantDisplay && !haveDisplay) {
            *error = "--gui needs a display (DISPLAY is not set); --screenshot works without one";
            return false;
        }
        if (!wantDisplay) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // QApplication keeps references to argc and argv for its whole life, so they must be static
    // and not locals.
    static int argc = 1;
    static char name[] = "ola440";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    return true;
}

}  // namespace ui::qt

namespace ui {

bool HaveQt() { return true; }

bool SaveScreenshot(win32::System&, HWND window, const std::string& file, std::string* error,
                    std::vector<std::string>* texts) {
    if (!qt::EnsureApplication(false, error)) return false;
    // The empty sink means that no signals are connected. Take runs on the calling thread, which
    // therefore has to be a registered thread of the machine.
    std::unique_ptr<QWidget> widget(qt::BuildWindow(qt::Take(window), texts, {}));
    if (!widget) {
        *error = "the window is gone";
        return false;
    }
    // Lets show prepare the widget and its layout for grab without a window appearing on the
    // screen.
    widget->setAttribute(Qt::WA_DontShowOnScreen);
    widget->show();
    QPixmap picture = widget->grab();
    if (picture.isNull() || !picture.save(QString::fromStdString(file), "PNG")) {
        *error = "cannot write " + file;
        return false;
    }
    return true;
}

namespace {

// Between the Qt thread and the machine: a registered thread of the machine takes the person's input and
// copies the windows out, every 50 ms; the two sides meet only in this box, under its host lock, which
// is never held across a platform wait.
struct Bridge {
    std::mutex lock;
    std::vector<qt::Action> actions;
    std::vector<qt::Snapshot> windows;
    // Raised with each publication, so the Qt side can tell whether there is something new without
    // comparing windows.
    uint64_t version = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
};

void BridgeLoop(win32::System& system, Bridge& b) {
    Desktop d(system);
    // A start value that the change count is not expected to have, so the first pass publishes the
    // windows.
    uint64_t seen = ~0ull;
    while (!b.stop) {
        std::vector<qt::Action> actions;
        {
            std::lock_guard g(b.lock);
            // Takes the whole batch and leaves the queue empty, so the lock is released before the
            // actions run; they may wait in the machine.
            actions.swap(b.actions);
        }
        for (auto& a : actions) {
            switch (a.kind) {
                case qt::Action::Click:
                    d.Click(a.hwnd);
                    break;
                case qt::Action::Select:
                    d.Select(a.hwnd, a.text);
                    break;
                case qt::Action::Type:
                    d.Type(a.hwnd, a.text);
                    break;
                case qt::Action::Tab:
                    d.ClickTab(a.hwnd, a.index);
                    break;
                case qt::Action::Close:
                    d.Close(a.hwnd);
                    break;
            }
        }
        // An action forces a publication even when the count is unchanged. Qt may already have
        // toggled a box or switched a tab that the program left as it was, and the rebuild
        // restores the program's state.
        if (d.Changes() != seen || !actions.empty()) {
            // Read before the copying starts, so a change counted during the copy differs from
            // seen on the next pass and is published then.
            seen = d.Changes();
            std::vector<qt::Snapshot> windows;
            for (HWND h : d.Windows()) windows.push_back(qt::Take(h));
            std::lock_guard g(b.lock);
            b.windows = std::move(windows);
            ++b.version;
        }
        system.Scheduler().Sleep(sim::Milliseconds(50));
    }
}

}  // namespace

// Call it on the thread that is to run Qt. It returns the result of body, or -1 with *error set if
// the display or the bridge thread cannot be had.
int RunWithWindows(win32::System& system, const std::function<int()>& body, std::string* error) {
    if (!qt::EnsureApplication(true, error)) return -1;
    system.Scheduler().SetRealTime(true);
    // Shared because the bridge thread and the sinks held by the widgets each keep a reference to
    // it.
    auto bridge = std::make_shared<Bridge>();
    if (!system.Scheduler().Spawn(
            "qt bridge", nullptr,
            [&system, bridge] {
                BridgeLoop(system, *bridge);
                bridge->stopped = true;
            },
            true)) {
        *error = "the machine is shutting down";
        return -1;
    }
    std::atomic<bool> done{false};
    int result = 0;
    std::thread worker([&] {
        result = body();
        // Set after result is stored; the timer sees it and ends the Qt loop.
        done = true;
    });
    std::map<HWND, std::unique_ptr<QWidget>> shown;
    uint64_t version = 0;
    qt::ActionSink sink = [bridge](const qt::Action& a) {
        std::lock_guard g(bridge->lock);
        bridge->actions.push_back(a);
    };
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (done) {
            // exit, not quit: quit asks the windows to close first, and they leave that to the program.
            QCoreApplication::exit(0);
            return;
        }
        std::vector<qt::Snapshot> windows;
        {
            std::lock_guard g(bridge->lock);
            // Both versions start at 0, so nothing is built before the first publication, and
            // unchanged windows keep their widgets.
            if (bridge->version == version) return;
            version = bridge->version;
            windows = bridge->windows;
        }
        std::map<HWND, std::unique_ptr<QWidget>> next;
        for (auto& w : windows) {
            std::unique_ptr<QWidget> widget(qt::BuildWindow(w, nullptr, sink));
            auto old = shown.find(w.hwnd);
            // Each publication replaces the widgets, so the position a person dragged a window to
            // is carried over from the old one. A new window gets its place from Qt.
            if (old != shown.end()) widget->move(old->second->pos());
            widget->show();
            next[w.hwnd] = std::move(widget);
        }
        // Destroys the replaced widgets, along with those of windows that are gone from the
        // snapshot.
        shown = std::move(next);
    });
    timer.start(30);
    QApplication::exec();
    worker.join();
    shown.clear();
    // Comes after the join, so input is served as long as body runs. The wait that follows is
    // needed because the bridge thread uses system by reference and must be out of its loop before
    // this function returns.
    bridge->stop = true;
    // The bridge is a thread of the machine: it sees the request at its next turn.
    while (!bridge->stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return result;
}

}  // namespace ui
