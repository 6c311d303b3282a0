#!/usr/bin/python3
"""The second-generation day step in numpy, vectorised over members: a speed peer of
`quillmoss ensemble`, the way a user would script an ensemble without it. It computes the
same summary (end state, last-year means of the 21 day outputs, carbon-budget totals) but is
no reference: numpy may round some operations differently from the model's order.

    /usr/bin/python3 bench/ensemble_numpy_peer.py --members 10000 --years 10
"""
import argparse
import resource
import sys
import time

import numpy as np

EXAMPLE = [0.6, 0.5, 50.0, 2.0e8, 57000.0, 0.002, 0.004, 0.001, 0.5, 0.186, 0.216, 10.0, 1.7e7,
           47000.0, 0.0001, 0.0005, 0.5, 0.012, 15.0, 1.0, 0.5, 0.5, 0.3, 0.4]
INITIAL = [10.0, 300.0, 40.0, 1500.0, 500.0]  # lmwc, pom, mic, maom, agg


def read_forcing(path):
    rows = [line.split()[:3] for line in open(path) if line.strip()]
    return np.array(rows, dtype=float)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--members", type=int, default=10000)
    parser.add_argument("--years", type=int, default=10)
    parser.add_argument("--forcing", default="examples/forcing_year.txt")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--general-power", action="store_true",
                        help="the power function for x**0.5 and x**2, as the model computes them, "
                             "instead of numpy's square root and square for those exponents")
    args = parser.parse_args()

    m = args.members
    rng = np.random.default_rng(args.seed)
    # Every parameter of every member within +-20 % of the example, as a sampled run table.
    p = np.array(EXAMPLE)[:, None] * rng.uniform(0.8, 1.2, size=(len(EXAMPLE), m))
    (input_to_pom, breakdown_to_pom, pom_half_sat, pl_prefactor, pl_energy, pom_to_agg,
     agg_breakdown, leaching, desorption, ph_slope, offset, lb_half_sat, lb_prefactor,
     lb_energy, turnover, maom_to_agg, eff_ref, eff_slope, eff_temp, wb_a, wb_b, saturation,
     wb_floor, turnover_to_maom) = p
    gas_constant = 8.31446
    qmax = (np.float64(np.float32(0.86)) * 1000.0) * 80.0
    kaff = np.exp(-(7.0 * ph_slope) - offset) * desorption
    wb_constant = np.exp(wb_b * -wb_a)

    if args.general_power:
        # An exponent array keeps numpy from its scalar fast paths (sqrt, square).
        half, two = np.full(m, 0.5), np.full(m, 2.0)
        power = np.power
    else:
        half, two = 0.5, 2.0
        power = lambda x, y: x ** y  # noqa: E731

    forcing = read_forcing(args.forcing)
    lmwc, pom, mic, maom, agg = (np.full(m, v) for v in INITIAL)
    days = 365 * args.years
    year_sums = np.zeros((21, m))
    budget = np.zeros((3, m))  # input, leached, respired
    start = time.perf_counter()
    for d in range(days):
        st, sw, npp = forcing[d % len(forcing)]
        wd = power(sw / saturation, half)
        wb = (wb_constant * (power((saturation - sw) / saturation, half) * (1.0 - wb_floor) + wb_floor)) * wd
        kelvin = st + 273.15
        vmax_pl = pl_prefactor * np.exp(-(pl_energy / (gas_constant * kelvin)))
        vmax_lb = lb_prefactor * np.exp(-(lb_energy / (gas_constant * kelvin)))
        pom_pos, mic_pos, lm_pos, ma_pos, ag_pos = pom > 0, mic > 0, lmwc > 0, maom > 0, agg > 0
        f_po_lm = np.where(pom_pos & mic_pos, wd * vmax_pl * pom * mic / (mic + pom_half_sat), 0.0)
        f_po_ag = np.where(pom_pos, wd * pom_to_agg * pom, 0.0)
        f_ag_break = np.where(ag_pos, wd * agg_breakdown * agg, 0.0)
        f_lm_leach = np.where(lm_pos, wd * leaching * lmwc, 0.0)
        f_lm_ma = np.where(lm_pos & ma_pos, kaff * wd * lmwc * (1.0 - maom / qmax), 0.0)
        f_ma_lm = np.where(ma_pos, maom * desorption / qmax, 0.0)
        f_lm_mb = np.where(lm_pos & mic_pos, wb * vmax_lb * mic * lmwc / (lmwc + lb_half_sat), 0.0)
        f_mb_turn = np.where(mic_pos, power(mic, two) * turnover, 0.0)
        f_ma_ag = np.where(ma_pos, wd * maom_to_agg * maom, 0.0)
        efficiency = eff_ref - (st - eff_temp) * eff_slope
        f_mb_atm = np.where(mic_pos & lm_pos, (1.0 - efficiency) * f_lm_mb, 0.0)
        pom = pom + input_to_pom * npp + breakdown_to_pom * f_ag_break - f_po_ag - f_po_lm
        lmwc = (lmwc + (1.0 - input_to_pom) * npp - f_lm_leach + f_po_lm - f_lm_ma - f_lm_mb
                + (1.0 - turnover_to_maom) * f_mb_turn + f_ma_lm)
        agg = agg + f_ma_ag + f_po_ag - f_ag_break
        maom = (maom + f_lm_ma - f_ma_lm + turnover_to_maom * f_mb_turn - f_ma_ag
                + (1.0 - breakdown_to_pom) * f_ag_break)
        mic = mic + f_lm_mb - f_mb_turn - f_mb_atm
        budget[0] += npp
        budget[1] += f_lm_leach
        budget[2] += f_mb_atm
        if d >= days - 365:
            for k, v in enumerate((lmwc, pom, mic, maom, agg, wd, wb, kaff, qmax, vmax_pl, vmax_lb,
                                   f_ag_break, f_po_ag, f_ma_ag, f_po_lm, f_lm_leach, f_lm_ma,
                                   f_lm_mb, f_mb_turn, f_ma_lm, f_mb_atm)):
                year_sums[k] += v
    seconds = time.perf_counter() - start
    means = year_sums / 365.0
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"numpy peer{' (general power)' if args.general_power else ''}: {m} members x {days} days in {seconds:.3f} s: "
          f"{m * days / seconds:.4g} member-days/s, peak RSS {peak_mib:.0f} MiB, "
          f"mean end lmwc {lmwc.mean():.6g}, mean last-year pom {means[1].mean():.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
