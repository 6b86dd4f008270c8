/*
 * Shows two versions of a program, the PC's and the machine's, as toolpaths drawn over each other
 * in two colours, with the given changed lines emphasised. Each text goes through programFacts
 * once, which fills its layer's path through the pointer passed and returns the facts that
 * factsDifferences turns into the list of differences under the view. Clicking a segment shows the
 * text of the line it came from, read from left_ or right_ by the layer's index.
 */
#include "app/dialogs/frmpathcompare.h"

#include "core/text.h"
#include "program/factsdifferences.h"
#include "program/programtext.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

const QColor TfrmPathCompare::PcColour(0, 90, 200);
const QColor TfrmPathCompare::MachineColour(230, 120, 0);

namespace {

QLabel* swatch(const QColor& colour, const QString& text, QWidget* owner)
{
    auto* label = new QLabel(owner);
    label->setTextFormat(Qt::RichText);
    // The caption is escaped because the label reads rich text; colour.name() gives the "#rrggbb"
    // form.
    label->setText(QString("<span style=\"color:%1\">■■</span> %2").arg(colour.name(), text.toHtmlEscaped()));
    return label;
}

}  // namespace

TfrmPathCompare::TfrmPathCompare(QWidget* parent, const QString& name, const std::string& left, const std::string& right,
                                 std::vector<int> leftChanged, std::vector<int> rightChanged, const kv::program::MachineSettings& machine)
    : QDialog(parent), left_(left), right_(right)
{
    setWindowTitle(name + ": траектории на ПК и на станке");
    // Layer 0 is the PC's text and layer 1 the machine's; the click handler relies on this order.
    std::vector<PathLayer> layers(2);
    const kv::program::Facts pc = kv::program::programFacts(left_, machine, nullptr, &layers[0].path);
    const kv::program::Facts controller = kv::program::programFacts(right_, machine, nullptr, &layers[1].path);
    layers[0].colour = PcColour;
    layers[0].emphasisedLines = std::move(leftChanged);
    layers[1].colour = MachineColour;
    layers[1].emphasisedLines = std::move(rightChanged);

    auto* layout = new QVBoxLayout(this);
    viewPaths = new ToolpathView(this);
    layout->addLayout(toolpathViewBar(this, viewPaths, cbxView, btnFit));
    auto* legend = new QHBoxLayout;
    legend->addWidget(swatch(PcColour, "на ПК", this));
    legend->addWidget(swatch(MachineColour, "на станке", this));
    legend->addWidget(new QLabel("толстые линии — изменённые кадры", this));
    legend->addStretch();
    layout->addLayout(legend);
    layout->addWidget(viewPaths, 1);
    lblChosen = new QLabel(this);
    // Plain text, so program lines with "<" are not read as markup.
    lblChosen->setTextFormat(Qt::PlainText);
    layout->addWidget(lblChosen);
    QStringList lines;
    for (const std::string& line : kv::program::factsDifferences(pc, controller, "на ПК", "на станке")) lines << QString::fromStdString(line);
    lblDifferences = new QLabel(lines.isEmpty() ? QString("Границы, пути, время и инструменты одинаковые.")
                                                : "Различается:\n" + lines.join('\n'),
                                this);
    lblDifferences->setTextFormat(Qt::PlainText);
    lblDifferences->setWordWrap(true);
    lblDifferences->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(lblDifferences);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = new QPushButton("Закрыть", this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    resize(900, 640);
    viewPaths->setLayers(std::move(layers));
    // A 300-character line keeps its first 200 characters, which then pass through trimBlanks and
    // visibleText; the cut comes first, so leading blanks count toward the 200.
    viewPaths->onSegmentClicked = [this](int line, std::size_t layer) {
        const std::string& text = layer == 0 ? left_ : right_;
        lblChosen->setText(QString("%1, строка %2: %3")
                               .arg(layer == 0 ? "на ПК" : "на станке")
                               .arg(line)
                               .arg(QString::fromStdString(kv::visibleText(kv::trimBlanks(std::string(kv::program::lineOfText(text, line)).substr(0, 200))))));
    };
}
