"""Ray stays optional: nothing but a Ray run imports it, and a Ray run
without it is one line and the usage status."""

import subprocess
import sys

import pytest

pytestmark = pytest.mark.ray

# Runs the command line with Ray made unimportable, as on a machine without it.
WITHOUT_RAY = "import sys; sys.modules['ray'] = None; from vantri.cli.main import main; sys.exit(main(sys.argv[1:]))"


@pytest.mark.parametrize("command", [["selfplay", "--ray", "--games", "1"], ["train", "RUN", "--ray", "auto"]], ids=["selfplay", "train"])
def test_ray_run_without_ray_is_one_usage_line(tmp_path, command):
    proc = subprocess.run([sys.executable, "-c", WITHOUT_RAY, *command], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.splitlines() == ["vantri: error: --ray needs Ray, which is not installed: pip install '.[ray]' (or pip install 'ray==2.60.0')"]
    assert not (tmp_path / "RUN").exists()


def test_package_and_other_commands_never_import_ray(tmp_path):
    code = (
        "import sys, vantri, vantri.cli.main, vantri.selfplay.run, vantri.train, vantri.selfplay.executors.ray_actors\n"
        "from vantri.cli.main import main\n"
        f"status = main(['selfplay', '--games', '2', '--dim', '5', '--sims', '2', '--procs', '1', '--quiet', '--out', {str(tmp_path / 'rec')!r}])\n"
        "assert status == 0, status\n"
        "assert 'ray' not in sys.modules, 'ray was imported'\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
