// The application's message box: the scripted seam through the whole chain from MessageBox, and real boxes on the
// offscreen platform answered by a timer that clicks a button.

#include "app/ui/MessageBoxUI.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/MessageBox.h"
#include "tests/support/qt/LabelText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace corvantis {
namespace {

// Fixture for the scripted tests: for each test it routes the core's message boxes into the
// application's box path, then puts everything back. SetUp and TearDown undo each other step for
// step, so a test that ends early still leaves the process-wide hooks and the default notification
// center as it found them.
class MessageBoxUITest : public testing::Test {
protected:
    void SetUp() override
    {
        // The current hooks are kept whole so TearDown can restore them exactly. The new set
        // starts as a copy, so the message box hook is the only change.
        m_savedHooks = CurrentCoreHooks();
        CoreHooks hooks = *m_savedHooks;
        AddMessageBoxUIHook(hooks);
        SetCoreHooks(hooks);
        // Boxes can also reach the UI as a notification. The observer id is kept because the
        // default center outlives the test, and without removal the observer would stay attached
        // for every later test.
        m_observer = ObserveMessageBoxNotification(NotificationCenter::defaultCenter());
    }
    void TearDown() override
    {
        // Removes the observer before the hooks are restored, the reverse of SetUp's order.
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        SetCoreHooks(*m_savedHooks);
    }

    std::shared_ptr<const CoreHooks> m_savedHooks;
    NotificationCenter::ObserverId m_observer = 0;
};

// Boxes from MessageBox and from MessageBoxText both land in the same script. The script records
// each request, whatever path it took, and hands out queued answers first in, first out.
TEST_F(MessageBoxUITest, ScriptRecordsEachRequestAndAnswersInOrder)
{
    MessageBoxScript script;
    // Two answers are queued for three boxes, so the third box shows what a script returns once it
    // is used up.
    script.push(kMbAnswerYes);
    script.push(1);
    EXPECT_EQ(MessageBox("Delete it?", "Proxy Servers", 72), kMbAnswerYes);
    // The list of custom button names ends at the null entry. The request recorded below holds
    // only the two names before it.
    const char* const buttons[3] = { "Done", "Cancel", nullptr };
    EXPECT_EQ(MessageBox("Pick", "Choice", kMbCustomButtons, nullptr, nullptr, buttons), 1);
    // Once the script runs out, boxes answer 0 and still show nothing.
    EXPECT_EQ(MessageBoxText("Another copy of Corvantis is already running."), 0);

    ASSERT_EQ(script.requests().size(), 3u);
    const auto& first = script.requests()[0];
    EXPECT_EQ(first.message, "Delete it?");
    EXPECT_EQ(first.caption, "Proxy Servers");
    EXPECT_EQ(first.flags, 72);
    EXPECT_FALSE(first.hasSuppress);
    // The only wide box asked for here is the default of -1. So a width of -1 in the record is
    // also what a caller who asks nothing gets.
    EXPECT_EQ(first.accessoryWidth, -1); // the notification path never widens the box
    EXPECT_EQ(script.requests()[1].buttons, (std::vector<std::string> { "Done", "Cancel" }));
    // MessageBoxText passes its single text as the caption. So the recorded message is empty and
    // the sentence sits in the caption.
    EXPECT_EQ(script.requests()[2].caption, "Another copy of Corvantis is already running.");
    EXPECT_EQ(script.requests()[2].message, "");
}

TEST_F(MessageBoxUITest, ScriptStoresTheSuppressionStateOnlyWhenAsked)
{
    MessageBoxScript script;
    // Each pushed entry pairs an answer with the state the suppression check box should report.
    script.push({ 0, true });
    // The second entry also reports "checked". The false still left in `untouched` below therefore
    // shows that the state is written only when a suppression title is given.
    script.push({ 0, true });
    bool suppress = false;
    MessageBox("text", "caption", 0, "Do not show this message again", &suppress);
    EXPECT_TRUE(suppress);
    // Only the first box has been shown at this point, so the second queued entry is still unused.
    ASSERT_EQ(script.requests().size(), 1u);
    EXPECT_TRUE(script.requests()[0].hasSuppress);
    EXPECT_EQ(script.requests()[0].suppressTitle, "Do not show this message again");

    bool untouched = false;
    // A result pointer is given but no title, so the box has no check box whose state could be
    // reported.
    MessageBox("text", "caption", 0, nullptr, &untouched);
    EXPECT_FALSE(untouched);
}

// Opens a real box through the hook and, once it is up, lets `act` press a button; returns the answer.
long answerRealBox(const std::function<void(QMessageBox&)>& act, const std::string& message, const std::string& caption,
    int flags, const char* suppressTitle = nullptr, bool* suppressResult = nullptr,
    const char* const* buttons = nullptr, int width = -1)
{
    // Guards against acting twice. The poll keeps firing after the click until ShowMessageBoxUI
    // returns, and the box can still be the active modal widget for a tick or two.
    bool acted = false;
    // Polling every 10 ms is needed because ShowMessageBoxUI blocks in the box's own modal loop.
    // Timers started before the call are what run inside that loop.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Until the box is up there is no modal widget, or it is not a QMessageBox. The cast then
        // yields null and the tick does nothing.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || acted)
            return;
        acted = true;
        act(*box);
    });
    poll.start(10);
    // A box that nothing closes must not hang the suite.
    QTimer::singleShot(10000, [] {
        // Ten seconds after the call began, any box still up is ended with result 0. The call then
        // returns and the `acted` check below reports the failure instead of hanging.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->done(0);
    });
    // Both timers fire inside this blocking call. The answer is whatever the hook made of the
    // button `act` pressed.
    long answer = ShowMessageBoxUI(message, caption, flags, suppressTitle, suppressResult, buttons, width);
    // This fails when no QMessageBox ever became the active modal widget during the call.
    EXPECT_TRUE(acted);
    return answer;
}

// Mnemonic ampersands are dropped before comparing, so a button titled "&Yes" matches "Yes". The
// result is null when no button has the title, and callers that click it at once rely on the title
// being there.
QAbstractButton* buttonTitled(QMessageBox& box, const QString& title)
{
    for (QAbstractButton* button : box.buttons()) {
        if (button->text().remove('&') == title)
            return button;
    }
    return nullptr;
}

TEST(MessageBoxUIReal, FlagsChooseButtonsIconAndAnswer)
{
    // The three custom titles shared by the two custom-button cases below.
    const char* const names[3] = { "Done", "Cancel", "Open Settings" };
    struct Case {
        const char* name;
        int flags;
        const char* const* buttons;
        QStringList titles;
        QString press;
        long expected;
        QMessageBox::Icon icon;
    };
    // Each case gives the flags, the titles expected in any order, the title pressed and the
    // answer expected. For example, "named third" presses "Open Settings", the third of the names,
    // and expects 2, its index. "yes" expects kMbAnswerYes, while the other cases expect 0 for the
    // button pressed.
    const Case cases[] = {
        { "plain", 0, nullptr, { "OK" }, "OK", 0, QMessageBox::NoIcon },
        { "critical", kMbCritical, nullptr, { "OK" }, "OK", 0, QMessageBox::Critical },
        { "ignored bits", 1 | 4 | 64 | 128, nullptr, { "OK" }, "OK", 0, QMessageBox::NoIcon },
        { "yes", kMbYesNo, nullptr, { "No", "Yes" }, "Yes", kMbAnswerYes, QMessageBox::NoIcon },
        { "no", 72, nullptr, { "No", "Yes" }, "No", 0, QMessageBox::NoIcon },
        { "named first", kMbCustomButtons, names, { "Done", "Cancel", "Open Settings" }, "Done", 0,
            QMessageBox::NoIcon },
        { "named third", kMbCustomButtons | kMbCritical, names, { "Done", "Cancel", "Open Settings" }, "Open Settings",
            2, QMessageBox::Critical },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList titles;
        QString text;
        QString informative;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // The box's buttons, texts and icon are read inside the callback, while the box is still
        // up, because the box is gone once the call returns.
        long answer = answerRealBox(
            [&](QMessageBox& box) {
                for (QAbstractButton* button : box.buttons())
                    titles << button->text().remove('&');
                text = box.text();
                informative = box.informativeText();
                icon = box.icon();
                if (QAbstractButton* button = buttonTitled(box, c.press))
                    button->click();
            },
            "The details.", "The headline.", c.flags, nullptr, nullptr, c.buttons);
        EXPECT_EQ(answer, c.expected);
        // Both lists are sorted before comparing, since the order in which QMessageBox lays out
        // its buttons is up to the platform's style.
        titles.sort();
        QStringList expectedTitles = c.titles;
        expectedTitles.sort();
        EXPECT_EQ(titles, expectedTitles);
        // The caption is expected as the box's main text and the message as its informative text,
        // the reverse of the argument order.
        EXPECT_EQ(text, "The headline.");
        EXPECT_EQ(informative, "The details.");
        EXPECT_EQ(icon, c.icon);
    }
}

TEST(MessageBoxUIReal, SuppressionCheckBoxAndWidth)
{
    bool suppress = false;
    int width = 0;
    bool hadCheckBox = false;
    QString informative = "unset";
    answerRealBox(
        [&](QMessageBox& box) {
            // The width is read while the box is shown, after layout, for the wide-box request of
            // 640 passed below.
            width = box.width();
            informative = box.informativeText();
            // checkBox() is null when the box has no suppression check box, and `hadCheckBox` then
            // stays false. Checking it before OK is what makes `suppress` come back true.
            if (QCheckBox* check = box.checkBox()) {
                hadCheckBox = check->text() == "Do not ask again";
                check->setChecked(true);
            }
            buttonTitled(box, "OK")->click();
        },
        "", "Only a headline.", 0, "Do not ask again", &suppress, nullptr, 640);
    EXPECT_TRUE(hadCheckBox);
    EXPECT_TRUE(suppress);
    // At least, not equal: the box may grow past the requested width to fit its contents.
    EXPECT_GE(width, 640);
    EXPECT_EQ(informative, ""); // an empty message is left out
}

// A one-word headline over a sentence, and a line indented by a tab: the sentence does not wrap into a column, and
// the indented line stays whole on the left.
TEST(MessageBoxUIReal, ShortHeadlinesAndIndentedLinesKeepTheirLinesWhole)
{
    // Each case names a line that must show unbroken. The tab case expects the tab shown as four
    // spaces.
    const struct {
        const char* name;
        std::string caption;
        std::string message;
        QString wholeLine; // a line of the details that must show on one line
    } cases[] = {
        { "one sentence under a one-word headline", "Error.", "Another copy of Corvantis is already running.",
            QStringLiteral("Another copy of Corvantis is already running.") },
        { "a line indented by a tab", "Proxy Servers",
            "Do you want Corvantis to use this proxy by default?\nYou can change this later at "
            "menu:\n\tProfile->Proxying Rules",
            QStringLiteral("    Profile->Proxying Rules") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int labelWidth = 0;
        int lineWidth = 0;
        QString shown;
        answerRealBox(
            [&](QMessageBox& box) {
                // The details are found through the object name QMessageBox gives its informative
                // label. If the label is missing, `shown` stays empty and the contains check
                // fails.
                if (const auto* details = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
                    labelWidth = details->contentsRect().width();
                    // This is the width the whole line needs in the label's own font. The label's
                    // content width must be at least this for the line to stay on one line.
                    lineWidth = details->fontMetrics().horizontalAdvance(c.wholeLine);
                    shown = details->text();
                }
                // Ends the box through its OK button, or directly if it has none, so the modal
                // call returns either way.
                box.button(QMessageBox::Ok) ? box.button(QMessageBox::Ok)->click() : box.done(0);
            },
            c.message, c.caption, 0);
        EXPECT_TRUE(shown.contains(c.wholeLine)) << shown.toStdString();
        // No raw tab may reach the label: the tab case's "\tProfile->Proxying Rules" has to show
        // as the spaced line above.
        EXPECT_FALSE(shown.contains(QLatin1Char('\t')));
        EXPECT_GE(labelWidth, lineWidth) << "the line wraps";
    }
}

// Headlines and details carry names and error texts from profiles, files and peers: they show as they are
// written, and nothing in them becomes a link.
TEST(MessageBoxUIReal, TextsShowTheirCharactersAndNoMarkup)
{
    // Each case puts tags, a link or an entity in both the caption and the message.
    const struct {
        const char* name;
        std::string caption;
        std::string message;
    } cases[] = {
        { "tags", "Cannot load <b>Office</b> profile.", "The rule <i>Mail</i> is refused." },
        { "a link", "<a href=\"file:///etc/passwd\">Open</a> the log",
            "See <a href=\"https://example.invalid\">here</a>" },
        { "an entity", "Host a&lt;b is refused.", "Port &amp; host" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string headline;
        std::string details;
        bool headlineAsWritten = false;
        bool detailsAsWritten = false;
        answerRealBox(
            [&](QMessageBox& box) {
                // qt_msgbox_label holds the headline and qt_msgbox_informativelabel the details.
                // Both must exist for anything to be recorded, otherwise every expectation below
                // fails.
                const auto* text = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
                const auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
                if (text && informative) {
                    headline = text->text().toStdString();
                    details = informative->text().toStdString();
                    // The helper's verdicts are taken here, while the labels still exist.
                    headlineAsWritten = test::ShowsTextAsWritten(*text);
                    detailsAsWritten = test::ShowsTextAsWritten(*informative);
                }
                buttonTitled(box, "OK")->click();
            },
            c.message, c.caption, 0);
        // Equal strings show that the markup reached the labels character for character, neither
        // escaped nor stripped.
        EXPECT_EQ(headline, c.caption);
        EXPECT_EQ(details, c.message);
        EXPECT_TRUE(headlineAsWritten);
        EXPECT_TRUE(detailsAsWritten);
    }
}

} // namespace
} // namespace corvantis
