/*
 * Shows one kv::CompareResult as a list: each tree row keeps the index of its record in
 * result_.names, so nameOf maps any row back to its name. The state checkboxes hide or show rows
 * through the positions in ShownStates, and ticked rows drive the counts and the Sync button in
 * updateChosen. A failed or cut file, or a stopped run, makes whole_ false, and then no row can be
 * ticked. Difference and Preview read the PC copy from localFolder_ and the controller copy
 * through the supplied callback. Sync turns the ticked rows into load or delete steps, stores them
 * and accepts the dialog.
 */
#include "app/dialogs/frmcompare.h"

#include "app/dialogs/comparecolours.h"
#include "app/dialogs/frmpreview.h"
#include "app/dialogs/frmprogramcompare.h"
#include "app/uidialogs.h"
#include "core/text.h"

#include <QCheckBox>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

// The order here is the order of the chkShow boxes. applyFilters finds a state's box by its
// position in this array, so each Comparison value must appear once and the length must match
// chkShow's five boxes.
constexpr kv::Comparison ShownStates[] = {kv::Comparison::Differs, kv::Comparison::OnlyLocal, kv::Comparison::OnlyRemote,
                                          kv::Comparison::Same, kv::Comparison::NotCompared};

QString shown(const std::string& text) { return QString::fromStdString(kv::visibleText(text)); }

// Only differing and PC-only names are loaded. Same and NotCompared rows cannot be ticked, so
// every other ticked row is an OnlyRemote name and becomes a deletion.
bool loadable(kv::Comparison state) { return state == kv::Comparison::Differs || state == kv::Comparison::OnlyLocal; }

// The state's words in a colour of their own, the same names greyed.
QColor stateColour(kv::Comparison state)
{
    switch (state) {
    case kv::Comparison::Differs: return compareColours::changedText();
    case kv::Comparison::OnlyLocal: return compareColours::onPcText();
    case kv::Comparison::OnlyRemote: return compareColours::onMachineText();
    // Names not compared get purple, and Same falls through to grey.
    case kv::Comparison::NotCompared: return QColor(128, 0, 128);
    case kv::Comparison::Same: break;
    }
    return QColor(110, 110, 110);
}

}  // namespace

QString comparisonText(kv::Comparison state)
{
    switch (state) {
    case kv::Comparison::Same: return "одинаковые";
    case kv::Comparison::Differs: return "различаются";
    case kv::Comparison::OnlyLocal: return "только на ПК";
    case kv::Comparison::OnlyRemote: return "только на станке";
    case kv::Comparison::NotCompared: return "не сравнено";
    }
    return {};
}

TfrmCompare::TfrmCompare(kv::CompareResult result, const QString& localFolder, const QString& remoteFolder,
                         ReadControllerCopy readControllerCopy, QWidget* parent)
    : QDialog(parent), result_(std::move(result)), localFolder_(localFolder), readControllerCopy_(std::move(readControllerCopy))
{
    setWindowTitle("Сравнение со станком");
    resize(760, 520);
    auto* layout = new QVBoxLayout(this);
    // The remote folder goes through visibleText before display, while the local one is shown as
    // given.
    lblFolders = new QLabel("ПК: " + localFolder + "\nСтанок: " + shown(remoteFolder.toStdString()), this);
    lblFolders->setTextFormat(Qt::PlainText);
    layout->addWidget(lblFolders);

    // What could not be compared: nothing may then be changed, since a file
    // that was not read could look like one side's alone.
    std::vector<std::string> problems = result_.failed;
    // Failed and cut names are reported together, and any of them makes the comparison partial.
    problems.insert(problems.end(), result_.cut.begin(), result_.cut.end());
    whole_ = problems.empty() && !result_.stopped;
    QString problemText;
    if (result_.stopped) problemText = "Сравнение остановлено: показано то, что успело сравниться.";
    // At most ten names are listed, one per line after the stopped notice if there is one. With 14
    // problems, only the first 10 appear.
    for (std::size_t i = 0; i < problems.size() && i < 10; ++i) problemText += (problemText.isEmpty() ? "" : "\n") + shown(problems[i]);
    if (!whole_) problemText += "\nСравнение неполное: синхронизация недоступна.";
    // all_of on an empty list is true, so a whole comparison with no names also reports "Всё
    // совпадает" with a count of 0.
    const bool allSame = whole_ && std::all_of(result_.names.begin(), result_.names.end(),
                                               [](const kv::ComparedName& name) { return name.state == kv::Comparison::Same; });
    // A comparison with nothing to do says so: the same names are hidden.
    if (allSame) problemText = QString("Всё совпадает: одинаковых файлов %1.").arg(result_.names.size());
    lblProblems = new QLabel(problemText, this);
    lblProblems->setTextFormat(Qt::PlainText);
    lblProblems->setWordWrap(true);
    // Green marks a comparison with nothing to do, and red marks the problem text.
    lblProblems->setStyleSheet(allSame ? "color: #006000" : "color: #a00000");
    // The label is hidden when a whole comparison has differences, because then there is no text
    // to show.
    lblProblems->setVisible(!problemText.isEmpty());
    layout->addWidget(lblProblems);

    auto* filters = new QHBoxLayout;
    filters->addWidget(new QLabel("Показать:", this));
    for (std::size_t i = 0; i < chkShow.size(); ++i) {
        const kv::Comparison state = ShownStates[i];
        // Each box's caption carries its count. For example, three differing names give
        // "различаются: 3".
        const auto count = std::count_if(result_.names.begin(), result_.names.end(),
                                         [state](const kv::ComparedName& name) { return name.state == state; });
        chkShow[i] = new QCheckBox(QString("%1: %2").arg(comparisonText(state)).arg(count), this);
        // The same names are many and need no action: hidden at first.
        chkShow[i]->setChecked(state != kv::Comparison::Same);
        // The NotCompared box is hidden while it has no names, and the other boxes show even at
        // zero.
        chkShow[i]->setVisible(state != kv::Comparison::NotCompared || count > 0);
        connect(chkShow[i], &QCheckBox::toggled, this, &TfrmCompare::applyFilters);
        filters->addWidget(chkShow[i]);
    }
    filters->addStretch();
    layout->addLayout(filters);

    lswCompare = new QTreeWidget(this);
    lswCompare->setColumnCount(ColumnCount);
    lswCompare->setHeaderLabels({"Имя", "Состояние", "На ПК, байт", "На станке, байт"});
    lswCompare->setRootIsDecorated(false);
    lswCompare->setUniformRowHeights(true);
    lswCompare->header()->setSectionResizeMode(Name, QHeaderView::Stretch);
    lswCompare->header()->setStretchLastSection(false);
    for (std::size_t i = 0; i < result_.names.size(); ++i) {
        const kv::ComparedName& name = result_.names[i];
        auto* item = new QTreeWidgetItem(lswCompare);
        item->setText(Name, shown(name.path));
        item->setText(State, comparisonText(name.state));
        item->setForeground(State, stateColour(name.state));
        // Sizes with their digits grouped, as the rest of the window shows numbers.
        const QLocale locale;
        bool listed = false;
        // remoteSize is text. When it parses as a whole number it is grouped like the local size,
        // otherwise its raw text is shown. A negative localBytes means there is no PC copy and
        // leaves that cell empty.
        const qlonglong remoteBytes = QString::fromStdString(name.remoteSize).toLongLong(&listed);
        item->setText(LocalSize, name.localBytes >= 0 ? locale.toString(static_cast<qlonglong>(name.localBytes)) : QString());
        item->setText(RemoteSize, listed ? locale.toString(remoteBytes) : shown(name.remoteSize));
        item->setTextAlignment(LocalSize, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(RemoteSize, Qt::AlignRight | Qt::AlignVCenter);
        // The index into result_.names lets nameOf find the record whatever position the row has.
        item->setData(Name, Qt::UserRole, static_cast<int>(i));
        // Every row has its box, so that the names stand in one column; only
        // a name with something to do can be ticked.
        const bool actionable = whole_ && name.state != kv::Comparison::Same && name.state != kv::Comparison::NotCompared;
        item->setFlags(actionable ? item->flags() | Qt::ItemIsUserCheckable : item->flags() & ~Qt::ItemIsUserCheckable);
        // Check states are set only for a whole comparison, so a partial one shows no boxes at
        // all.
        if (whole_) item->setCheckState(Name, Qt::Unchecked);
        if (actionable)
            item->setToolTip(Name, name.state == kv::Comparison::OnlyRemote ? "Отмеченный файл будет удалён на станке"
                                                                             : "Отмеченный файл будет загружен на станок");
    }
    for (int column : {State, LocalSize, RemoteSize}) lswCompare->resizeColumnToContents(column);
    // itemChanged fires on each tick, so the counts and the Sync button follow the ticks.
    // currentItemChanged decides whether Difference and Preview apply.
    connect(lswCompare, &QTreeWidget::itemChanged, this, [this] { updateChosen(); });
    connect(lswCompare, &QTreeWidget::itemDoubleClicked, this, [this] { btnShowDifferenceClick(); });
    connect(lswCompare, &QTreeWidget::currentItemChanged, this, [this] { updateChosen(); });
    layout->addWidget(lswCompare, 1);

    lblChosen = new QLabel(this);
    layout->addWidget(lblChosen);
    auto* buttons = new QHBoxLayout;
    btnShowDifference = new QPushButton("Различия…", this);
    btnMarkLoads = new QPushButton("Отметить всё для загрузки", this);
    btnMarkLoads->setToolTip("Отмечает файлы, что различаются или есть только на ПК; удаление на станке отмечается по одному");
    btnSync = new QPushButton("Синхронизировать", this);
    btnClose = new QPushButton("Закрыть", this);
    btnPreview = new QPushButton("Просмотр", this);
    connect(btnShowDifference, &QPushButton::clicked, this, &TfrmCompare::btnShowDifferenceClick);
    connect(btnPreview, &QPushButton::clicked, this, &TfrmCompare::btnPreviewClick);
    connect(btnMarkLoads, &QPushButton::clicked, this, &TfrmCompare::btnMarkLoadsClick);
    connect(btnSync, &QPushButton::clicked, this, &TfrmCompare::btnSyncClick);
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
    for (QPushButton* button : {btnShowDifference, btnPreview, btnMarkLoads, btnSync}) buttons->addWidget(button);
    buttons->addStretch();
    buttons->addWidget(btnClose);
    layout->addLayout(buttons);
    btnMarkLoads->setEnabled(whole_);
    // Applying the filters once hides the Same rows from the start, and updateChosen sets the
    // first button states.
    applyFilters();
    updateChosen();
}

const kv::ComparedName* TfrmCompare::nameOf(const QTreeWidgetItem* item) const
{
    // A null item gives null, which callers read as having no current row.
    if (!item) return nullptr;
    return &result_.names[static_cast<std::size_t>(item->data(Name, Qt::UserRole).toInt())];
}

QTreeWidgetItem* TfrmCompare::itemOf(const std::string& path) const
{
    // The search is linear over every row, hidden ones included, and the first match wins.
    for (int i = 0; i < lswCompare->topLevelItemCount(); ++i)
        if (nameOf(lswCompare->topLevelItem(i))->path == path) return lswCompare->topLevelItem(i);
    return nullptr;
}

void TfrmCompare::applyFilters()
{
    for (int i = 0; i < lswCompare->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lswCompare->topLevelItem(i);
        const kv::Comparison state = nameOf(item)->state;
        // The state's position in ShownStates picks its box. OnlyRemote sits at 2, so chkShow[2]
        // decides whether such rows show.
        const auto place = std::find(std::begin(ShownStates), std::end(ShownStates), state) - std::begin(ShownStates);
        item->setHidden(!chkShow[static_cast<std::size_t>(place)]->isChecked());
    }
}

void TfrmCompare::updateChosen()
{
    int loads = 0, removals = 0;
    for (int i = 0; i < lswCompare->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lswCompare->topLevelItem(i);
        // Rows that cannot be ticked are skipped even if they carry a check state.
        if (!(item->flags() & Qt::ItemIsUserCheckable) || item->checkState(Name) != Qt::Checked) continue;
        (loadable(nameOf(item)->state) ? loads : removals) += 1;
    }
    lblChosen->setText(QString("Отмечено: загрузить на станок %1, удалить на станке %2").arg(loads).arg(removals));
    // Sync needs a whole comparison and at least one ticked row.
    btnSync->setEnabled(whole_ && loads + removals > 0);
    const kv::ComparedName* current = nameOf(lswCompare->currentItem());
    btnShowDifference->setEnabled(current && current->state == kv::Comparison::Differs);
    // Preview needs a PC copy (localBytes >= 0) or, failing that, a name that exists only on the
    // controller.
    btnPreview->setEnabled(current && (current->localBytes >= 0 || current->state == kv::Comparison::OnlyRemote));
}

void TfrmCompare::btnMarkLoadsClick()
{
    for (int i = 0; i < lswCompare->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lswCompare->topLevelItem(i);
        // Only checkable rows in a loadable state are ticked, so removals still have to be ticked
        // one by one. Each tick fires itemChanged, which recounts.
        if ((item->flags() & Qt::ItemIsUserCheckable) && loadable(nameOf(item)->state)) item->setCheckState(Name, Qt::Checked);
    }
}

void TfrmCompare::btnShowDifferenceClick()
{
    const kv::ComparedName* name = nameOf(lswCompare->currentItem());
    if (!name || name->state != kv::Comparison::Differs) return;
    // The PC copy is read first, and if it fails, which readPcCopy has already reported, the
    // controller is not asked.
    const std::optional<std::string> leftBytes = readPcCopy(*name);
    if (!leftBytes) return;
    QString error;
    // The callback fills error when it returns nothing, and that error is shown to the operator.
    const std::optional<std::string> rightBytes = readControllerCopy_(*name, error);
    if (!rightBytes) {
        UiDialogs::message(this, "Файл на станке не прочитан: " + error, windowTitle());
        return;
    }
    // The PC copy goes on the left and the controller's on the right.
    TfrmProgramCompare view(shown(name->path), *leftBytes, *rightBytes, this, programSettings);
    UiDialogs::exec(view);
}

std::optional<std::string> TfrmCompare::readPcCopy(const kv::ComparedName& name)
{
    QFile local(QDir(localFolder_).filePath(QString::fromStdString(name.path)));
    // A file over 16 MiB is refused before it is opened. That case or a failed open shows a
    // message and returns nullopt.
    if (local.size() > 16LL * 1024 * 1024 || !local.open(QIODevice::ReadOnly)) {
        UiDialogs::message(this, "Файл на ПК не показывается: " + (local.isOpen() ? "больше 16 МиБ" : local.errorString()),
                           windowTitle());
        return std::nullopt;
    }
    return local.readAll().toStdString();
}

void TfrmCompare::btnPreviewClick()
{
    const kv::ComparedName* name = nameOf(lswCompare->currentItem());
    if (!name) return;
    std::optional<std::string> bytes;
    QString where = "на ПК";
    // The PC copy is preferred whenever one exists, and only a name with no PC copy is fetched
    // from the controller. readPcCopy reports its own failures, while a controller failure is
    // reported here.
    if (name->localBytes >= 0) {
        bytes = readPcCopy(*name);
    } else {
        QString error;
        bytes = readControllerCopy_(*name, error);
        where = "на станке";
        if (!bytes) UiDialogs::message(this, "Файл на станке не прочитан: " + error, windowTitle());
    }
    if (!bytes) return;
    TfrmPreview view(this, shown(name->path) + " (" + where + ")", std::move(*bytes), programSettings);
    UiDialogs::exec(view);
}

void TfrmCompare::btnSyncClick()
{
    std::vector<kv::SyncStep> steps;
    QStringList removals;
    for (int i = 0; i < lswCompare->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lswCompare->topLevelItem(i);
        if (!(item->flags() & Qt::ItemIsUserCheckable) || item->checkState(Name) != Qt::Checked) continue;
        const kv::ComparedName& name = *nameOf(item);
        const bool load = loadable(name.state);
        steps.push_back({load ? kv::SyncStep::Kind::Load : kv::SyncStep::Kind::Delete, name});
        if (!load) removals << shown(name.path);
    }
    if (steps.empty()) return;
    // Only deletions ask for confirmation. The prompt lists at most 20 names, so 25 removals show
    // 20 names followed by "…".
    if (!removals.isEmpty() &&
        !UiDialogs::confirm(this, QString("Удалить на станке файлов: %1?\n\n").arg(removals.size()) + removals.mid(0, 20).join("\n") +
                                      (removals.size() > 20 ? "\n…" : ""),
                            windowTitle()))
        return;
    // Steps are stored only once confirmed. A declined confirmation leaves chosen_ as it was and
    // the dialog open.
    chosen_ = std::move(steps);
    accept();
}
