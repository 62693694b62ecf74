"""The chart of a run: one horizontal bar per quoll / reference ratio of the
summary table, one panel per cipher, on a log scale (so 0.5x and 2x are as
far from 1.0), each bar drawn from the line at 1.0 to its ratio (cut at 8x
and 1/8x). A bar is green where quoll does better
than the reference (a higher throughput, a lower latency, CPU or memory) and
red where it does worse.

matplotlib comes from Debian (python3-matplotlib, installed by bench/setup.sh)."""

BETTER, WORSE = "#2e8b57", "#c0392b"
CLIP = 8.0  # bars end at 1/8x and 8x (hatched, the true ratio written beside), so small ratios stay readable


def write(rows, ciphers, title, paths):
    """rows: dicts with cipher, label, ratio (None: left out), better ("higher"
    or "lower"). Writes one file per path (the format from its suffix)."""
    import matplotlib
    matplotlib.use("Agg")  # no display: files only
    import matplotlib.pyplot as plt

    labels = []
    for r in rows:
        if r["ratio"] is not None and r["label"] not in labels:
            labels.append(r["label"])
    ciphers = [c for c in ciphers if any(r["cipher"] == c and r["ratio"] is not None for r in rows)]
    if not labels or not ciphers:
        return False
    shown = [min(max(r["ratio"], 1 / CLIP), CLIP) for r in rows if r["ratio"] is not None and r["ratio"] > 0]
    limits = (min(shown + [1.0]) / 1.8, max(shown + [1.0]) * 1.8)

    fig, axes = plt.subplots(1, len(ciphers), sharey=True, squeeze=False,
                             figsize=(5.5 * len(ciphers) + 4, 0.28 * len(labels) + 1.6))
    y = {label: i for i, label in enumerate(labels)}
    for ax, cipher in zip(axes[0], ciphers):
        for r in rows:
            if r["cipher"] != cipher or r["ratio"] is None or r["ratio"] <= 0:
                continue
            good = r["ratio"] >= 1.0 if r["better"] == "higher" else r["ratio"] <= 1.0
            # From the line at 1.0 to the ratio: right of it for more, left for less.
            end = min(max(r["ratio"], 1 / CLIP), CLIP)
            ax.barh(y[r["label"]], end - 1.0, left=1.0, color=BETTER if good else WORSE, height=0.7,
                    hatch="//" if end != r["ratio"] else None, edgecolor="white", linewidth=0)
            right = r["ratio"] >= 1.0
            text = f"{r['ratio']:.0f}x" if r["ratio"] >= 100 else f"{r['ratio']:.2f}x"
            ax.text(end * (1.04 if right else 0.96), y[r["label"]], text, va="center",
                    ha="left" if right else "right", fontsize=7)
        ax.axvline(1.0, color="black", linewidth=1)
        ax.set_xscale("log", base=2)
        ax.set_xlim(*limits)
        ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}x"))
        ax.set_title(cipher, fontsize=10)
        ax.grid(axis="x", linestyle=":", linewidth=0.5)
    axes[0][0].set_yticks(range(len(labels)))
    axes[0][0].set_yticklabels(labels, fontsize=7)
    axes[0][0].invert_yaxis()  # the table's order, top down
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    for path in paths:
        fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
