"""python3 -m quillmoss grid|plot: gridded runs on Dask and figures from the shell.

    python3 -m quillmoss grid forcing.nc --parameters p.toml --years 30 --output out.nc --workers 4
    python3 -m quillmoss grid forcing.nc --years 100 --scheduler-file cluster.json \
        --output out.zarr --checkpoint-years 10 [--resume]
    python3 -m quillmoss plot out.nc -o map.png --kind map
    python3 -m quillmoss plot control.nc warm.nc -o pools.pdf --kind pools
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time

from quillmoss._outputs import refuse_output_over_input

# Exit statuses, as the quillmoss program has them: 0 done, 1 bad input, 2 completed but not
# all saved, 3 a result that cannot be trusted (a spin-up that did not converge), 64 usage
# error (sysexits' EX_USAGE).
EXIT_OK, EXIT_BAD_INPUT, EXIT_NOT_SAVED, EXIT_UNTRUSTED, EXIT_USAGE = 0, 1, 2, 3, 64

_EXIT_STATUSES = ("exit status: 0 success; 1 bad input, nothing run; 2 completed, but an output "
                  "was not saved; 3 spin-up not converged for some columns; 64 usage error")


class _Parser(argparse.ArgumentParser):
    """argparse with the companion's usage status: its errors end with 64, not 2."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    from quillmoss import __version__

    parser = _Parser(
        prog="python3 -m quillmoss",
        description="Gridded runs of the quillmoss soil-carbon models on Dask, and figures of "
                    "any file the project writes.", epilog=_EXIT_STATUSES)
    parser.add_argument("--version", action="version", version=f"quillmoss {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    grid = commands.add_parser(
        "grid", help="run every column of a gridded forcing (NetCDF) and write a NetCDF file "
                     "or a Zarr store",
        description="Runs every column of FORCING (temperature, moisture and carbon_input over "
                    "time and spatial dimensions), spun up to steady state or from given pools, "
                    "and writes the yearly means and end state of each column. A column that is "
                    "not land by the mask, or whose forcing, gridded parameter or pool holds a "
                    "missing value (NaN or the variable's _FillValue), is skipped and written as "
                    "missing. An output ending in .zarr is a Zarr store that the workers write "
                    "chunk by chunk, nothing of the grid passing through this process; it can "
                    "be checkpointed and resumed.",
        epilog=_EXIT_STATUSES)
    grid.add_argument("forcing", metavar="FORCING.nc")
    grid.add_argument("--parameters", metavar="P.toml",
                      help="parameter file, TOML or positional (default: the model's example)")
    grid.add_argument("--model", choices=("gen2", "gen1"),
                      help="default: told by the parameter file, else gen2")
    grid.add_argument("--years", type=int, required=True, help="years to run after the start")
    grid.add_argument("--initial", default="spinup", metavar="spinup|FILE",
                      help="'spinup' (default) or an initial-state file for every column")
    grid.add_argument("--output", "-o", required=True, metavar="OUT.nc|OUT.zarr")
    grid.add_argument("--series", action="store_true",
                      help="write daily values instead of yearly means")
    grid.add_argument("--chunk", type=int, default=None, metavar="N",
                      help="chunk size along the first spatial dimension (default: about eight "
                           "chunks per core)")
    grid.add_argument("--scenario", metavar="S.toml",
                      help="scenario file changing every column's forcing from a year of the run "
                           "(docs/scenarios.md); the spin-up keeps the unchanged forcing")
    grid.add_argument("--mask", metavar="VAR",
                      help="the forcing's variable over the spatial dimensions marking land "
                           "(0 or missing: not land; default: its variable 'mask', if any)")
    grid.add_argument("--checkpoint-years", type=int, metavar="N",
                      help="write every column's state every N years into the store (.zarr "
                           "output), so that --resume continues a killed run from there")
    grid.add_argument("--resume", action="store_true",
                      help="continue the interrupted run that wrote the store (.zarr output), "
                           "with the same inputs and options; the result has the bits of an "
                           "uninterrupted run")
    grid.add_argument("--uncompressed", action="store_true",
                      help="write the store's chunks raw (default: Zarr's Blosc LZ4 with shuffle)")
    grid.add_argument("--allow-oversaturation", action="store_true",
                      help="gen2: run even where moisture exceeds saturation_moisture "
                           "(scalar_wb is then NaN)")
    grid.add_argument("--start-date", metavar="YYYY-MM-DD",
                      help="first day of the output's time axis, in the 365-day calendar "
                           "(default: the forcing's first day when its time is a CF time, else "
                           "0001-01-01)")
    where = grid.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running Dask scheduler, such as tcp://host:8786")
    where.add_argument("--scheduler-file", metavar="FILE",
                       help="the scheduler file of a running cluster (dask-scheduler "
                            "--scheduler-file FILE, and dask-worker --scheduler-file FILE)")
    where.add_argument("--workers", type=int, metavar="K",
                       help="start a local cluster of K worker processes (default: threads)")

    plot = commands.add_parser(
        "plot", help="draw a figure of output files (PNG, SVG or PDF)",
        description="Draws pools or fluxes over time (several files overlaid, an ensemble or a "
                    "grid as its median and 5-95 %% band), the fluxes of a day, the carbon "
                    "budget of a run, or a map of a gridded result, from any output file of "
                    "the project.",
        epilog=_EXIT_STATUSES)
    plot.add_argument("file", metavar="FILE", nargs="+",
                      help="output files; several are overlaid (kinds pools and fluxes)")
    plot.add_argument("-o", "--output", required=True, metavar="FIG.png|svg|pdf",
                      help="the figure; its suffix gives the format")
    plot.add_argument("--kind", choices=("pools", "fluxes", "fluxes-day", "budget", "map", "indices",
                                         "trace", "pairs", "fit"),
                      help="default: map for a gridded file, pools otherwise; fluxes: each flux "
                           "over time; fluxes-day: one day's fluxes as bars; indices: the file "
                           "of quillmoss sensitivity-indices; trace, pairs: the posterior file "
                           "of quillmoss calibrate sample (draws per chain, pairs of "
                           "parameters); fit: the bands of quillmoss calibrate predict with the "
                           "observations")
    plot.add_argument("--select", metavar="NAME=VALUE[,...]",
                      help="one member, cell or point of each file: run=LABEL, y=3,x=4 "
                           "(positions), lat=45.0,lon=7.5 (nearest values)")
    plot.add_argument("--spaghetti", action="store_true",
                      help="also draw every member or cell of an ensemble or grid thinly")
    plot.add_argument("--label", action="append", metavar="NAME",
                      help="the legend's name of each file, in order (default: the file names)")
    plot.add_argument("--model", choices=("gen2", "gen1"),
                      help="the model of a console program's file (default: told by its columns)")
    plot.add_argument("--annual", action="store_true",
                      help="the file of quillmoss1 holds yearly means")
    plot.add_argument("--variable", help="map: the variable (default: total carbon at the end; "
                                         "end_state:POOL for one pool); indices: the outputs, "
                                         "comma-separated (default: the end pools)")
    plot.add_argument("--step", type=int, metavar="N",
                      help="fluxes: the day (or year) shown; map: the year (or day)")
    return parser


def _grid_option_error(args: argparse.Namespace) -> str | None:
    """What is wrong with the options that shape the work, before anything is read."""
    if args.workers is not None and args.workers < 0:
        return f"--workers: expected a number of worker processes, found {args.workers}"
    if args.chunk is not None and args.chunk < 1:
        return f"--chunk: expected a positive chunk size, found {args.chunk}"
    if args.checkpoint_years is not None and args.checkpoint_years < 1:
        return ("--checkpoint-years: expected a positive number of years, found "
                f"{args.checkpoint_years}")
    if not _is_store(args.output):
        for option, given in (("--checkpoint-years", args.checkpoint_years is not None),
                              ("--resume", args.resume), ("--uncompressed", args.uncompressed)):
            if given:
                return f"{option}: expected an output store (OUT.zarr), found {args.output!r}"
    return None


def _is_store(path: str) -> bool:
    return os.fspath(path).rstrip("/").endswith(".zarr")


def _package_on_worker() -> str:
    """The version of quillmoss a worker imports, or why it cannot."""
    import importlib
    try:
        return importlib.import_module("quillmoss").__version__
    except Exception as error:   # the worker's own reason, for the client to tell
        return f"cannot import quillmoss ({type(error).__name__}: {error})"


def _check_workers(client) -> None:
    """Refuses a cluster started elsewhere whose workers cannot run this package: every task a
    worker without it took would fail, and the run would wait on them instead of ending.

    >>> import quillmoss
    >>> class Workers:
    ...     def run(self, function): return {"tcp://127.0.0.1:1": quillmoss.__version__}
    >>> _check_workers(Workers())
    """
    from . import __version__
    for worker, found in sorted(client.run(_package_on_worker).items()):
        if found != __version__:
            shown = found if found.startswith("cannot") else f"quillmoss {found}"
            raise ValueError(f"worker {worker} of the cluster: {shown}, expected quillmoss "
                             f"{__version__} as here (start the workers with this package on "
                             "their PYTHONPATH)")


@contextlib.contextmanager
def _cluster(args: argparse.Namespace):
    """The client of the cluster the options name; None for the local threads."""
    if not (args.scheduler or args.scheduler_file or args.workers):
        yield None
        return
    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        with Client(args.scheduler) as client:
            _check_workers(client)
            yield client
    elif args.scheduler_file:
        if not os.path.isfile(args.scheduler_file):
            raise ValueError(f"--scheduler-file: {args.scheduler_file}: no such file (expected "
                             "the file of dask-scheduler --scheduler-file)")
        with Client(scheduler_file=args.scheduler_file, timeout="30s") as client:
            _check_workers(client)
            yield client
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None,
                          processes=True, host="127.0.0.1") as cluster, Client(cluster) as client:
            yield client


def _computed(lazy, client):
    """`lazy` computed on the client's cluster or the local threads, with a progress bar on a
    terminal."""
    import dask

    if client is not None:
        from dask.distributed import progress

        future = client.compute(lazy)
        # distributed draws its bar on stdout; the command keeps stdout for data, and a log
        # that is not a terminal gets no bar.
        if sys.stderr.isatty():
            with contextlib.redirect_stdout(sys.stderr):
                progress(future)
            print(file=sys.stderr)
        return future.result()
    from dask.diagnostics import ProgressBar

    bar = ProgressBar(out=sys.stderr) if sys.stderr.isatty() else contextlib.nullcontext()
    with bar, dask.config.set(scheduler="threads"):
        return dask.compute(lazy)[0]


def _grid(args: argparse.Namespace) -> int:
    import math

    import numpy as np
    import xarray as xr

    import quillmoss
    from quillmoss.io import write_netcdf

    if (error := _grid_option_error(args)) is not None:
        print(f"python3 -m quillmoss grid: {error}", file=sys.stderr)
        return EXIT_BAD_INPUT
    refuse_output_over_input(
        "grid run",
        [("forcing", args.forcing), ("parameter", args.parameters),
         ("initial-state", None if args.initial == "spinup" else args.initial)],
        [("--output", args.output)])
    params = (quillmoss.read_parameters(args.parameters, args.model) if args.parameters
              else quillmoss.parameters(args.model or "gen2"))
    forcing = xr.open_dataset(args.forcing, decode_times=False)
    chunks = None
    if args.chunk is not None:
        spatial = [d for d in forcing["temperature"].dims if d != "time"]
        chunks = {spatial[0]: args.chunk} if spatial else None
    started = time.monotonic()
    options = dict(years=args.years, annual=not args.series, repeat_forcing=True, chunks=chunks,
                   allow_oversaturation=args.allow_oversaturation, scenario=args.scenario,
                   mask=args.mask, start_date=args.start_date)
    store = _is_store(args.output)
    first = forcing[quillmoss.grid.FORCING[0]]
    columns = math.prod(first.sizes[d] for d in first.dims if d != "time")
    # The cluster is checked before a store is laid out: a refused cluster replaces nothing.
    with _cluster(args) as client:
        # The forcing is one cycle, repeated over the years.
        if store:
            lazy = quillmoss.grid.write(params, args.initial, forcing, args.output,
                                        checkpoint_years=args.checkpoint_years,
                                        resume=args.resume, compress=not args.uncompressed,
                                        compute=False, **options)
        else:
            lazy = quillmoss.grid.run(params, args.initial, forcing, **options)
        where = (client.scheduler.address if client is not None
                 else "the local threaded scheduler")
        print(f"quillmoss grid: {columns} columns on {where}", file=sys.stderr)
        result = _computed(lazy, client)
    if store:
        counts = result
        result = xr.open_zarr(args.output)
    else:
        counts = quillmoss.grid.skipped_attributes(
            np.bincount(result["column_skipped"].values.ravel(),
                        minlength=len(quillmoss.grid.SKIPPED)))
        result.attrs.update(counts)
        try:
            write_netcdf(result, args.output)
        except OSError as error:
            print(f"python3 -m quillmoss grid: {args.output}: not saved ({error})",
                  file=sys.stderr)
            return EXIT_NOT_SAVED
    elapsed = time.monotonic() - started
    print(f"quillmoss grid: wrote {args.output} ({columns} columns, {args.years} years, "
          f"{elapsed:.1f} s{quillmoss.grid.skipped_summary(counts)})", file=sys.stderr)
    if "spinup_converged" in result:
        run = result["column_skipped"].values == quillmoss.grid.RUN
        failed = int((~result["spinup_converged"].values & run).sum())
        if failed:
            print(f"quillmoss grid: the spin-up of {failed} of {columns} columns did not reach a "
                  "stable equilibrium (spinup_converged is 0 there): their results cannot be "
                  "trusted", file=sys.stderr)
            return EXIT_UNTRUSTED
    return EXIT_OK


def _plot(args: argparse.Namespace) -> int:
    import quillmoss
    from quillmoss import plot

    suffix = os.path.splitext(args.output)[1].lower()
    if suffix not in (".png", ".svg", ".pdf"):
        print(f"python3 -m quillmoss plot: {args.output}: expected a .png, .svg or .pdf file "
              "name", file=sys.stderr)
        return EXIT_USAGE
    if args.label is not None and len(args.label) != len(args.file):
        print(f"python3 -m quillmoss plot: --label: {len(args.label)} labels for "
              f"{len(args.file)} files", file=sys.stderr)
        return EXIT_USAGE
    if args.kind in ("indices", "trace", "pairs", "fit") and len(args.file) != 1:
        print(f"python3 -m quillmoss plot: --kind {args.kind} draws one file, not "
              f"{len(args.file)}", file=sys.stderr)
        return EXIT_USAGE
    refuse_output_over_input("plot", [("input", f) for f in args.file],
                             [("--output", args.output)])
    if args.kind in ("trace", "pairs", "fit"):
        from quillmoss import posterior

        fig = posterior.figure_of(args.file[0], args.kind)
        return _save_figure(fig, args.output, args.kind)
    if args.kind == "indices":
        datasets = [quillmoss.read_indices(args.file[0])]
    else:
        datasets = [quillmoss.open_output(f, model=args.model, annual=args.annual or None)
                    for f in args.file]
        if args.select:
            datasets = [plot.select(ds, args.select) for ds in datasets]
    options = {}
    kind = args.kind or plot.default_kind(datasets[0])
    if kind == "indices":
        options = {"outputs": args.variable}
    elif kind == "map":
        options = {"variable": args.variable, "year": args.step}
    elif kind == "fluxes-day":
        options = {"day": args.step}
    elif kind in ("pools", "fluxes"):
        names = args.label or [os.path.basename(f) for f in args.file]
        if args.select:
            names = [f"{n} ({args.select})" for n in names]
        options = {"labels": names, "spaghetti": args.spaghetti}
    fig = plot.figure(datasets, kind, **options)
    return _save_figure(fig, args.output, kind)


def _save_figure(fig, output: str, kind: str) -> int:
    try:
        fig.savefig(output, dpi=120)
    except OSError as error:
        print(f"python3 -m quillmoss plot: {output}: not saved ({error})", file=sys.stderr)
        return EXIT_NOT_SAVED
    print(f"python3 -m quillmoss plot: wrote {output} ({kind})", file=sys.stderr)
    return EXIT_OK


def main(argv: list[str] | None = None) -> int:
    """Runs ``python3 -m quillmoss`` with the given arguments; returns its exit status.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after ``python3 -m quillmoss`` (default: the process's own).

    Returns
    -------
    int
        0 done, 1 bad input (reported on stderr), 3 a spin-up of some columns that did not
        converge, 64 usage error.

    Raises
    ------
    SystemExit
        argparse's usage errors, with status 64, and ``--help`` and ``--version``, with 0.

    Examples
    --------
    >>> import quillmoss
    >>> from quillmoss.__main__ import main
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> quillmoss.io.write_netcdf(ds, "column.nc")
    >>> main(["plot", "column.nc", "-o", "budget.png", "--kind", "budget"])
    0
    >>> main(["plot", "column.nc", "-o", "budget.jpg"])
    64
    """
    args = _parser().parse_args(argv)
    try:
        return {"grid": _grid, "plot": _plot}[args.command](args)
    except (ValueError, OSError) as error:
        print(f"python3 -m quillmoss {args.command}: {error}", file=sys.stderr)
        return EXIT_BAD_INPUT


if __name__ == "__main__":
    sys.exit(main())
