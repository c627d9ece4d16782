#!/usr/bin/env python3
"""Snakemake's --cluster-status for SLURM: prints running, success or
failed for the job id given (sbatch --parsable's output). Asks sacct where
the cluster keeps accounting, else scontrol, which forgets a job MinJobAge
seconds (300 by default) after it ended; a job neither knows counts as
failed, so that Snakemake reruns it rather than waiting for ever."""
import subprocess
import sys
import time

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SIGNALING", "STAGE_OUT", "RESV_DEL_HOLD"}
TRIES = 3  # a busy controller times out now and then


def ask(argv):
    """(returncode, stdout, stderr) of a SLURM command, or None if it hung."""
    try:
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        return None
    return proc.returncode, proc.stdout, proc.stderr


def state(jobid):
    """SLURM's state word for the job, "" if no one knows the job, None if
    the cluster did not answer."""
    answer = ask(["sacct", "-X", "-n", "-P", "-o", "State", "-j", jobid])
    if answer and answer[0] == 0 and answer[1].strip():
        return answer[1].split()[0]
    answer = ask(["scontrol", "-o", "show", "job", jobid])
    if answer is None:
        return None
    code, out, err = answer
    if code == 0:
        for field in out.split():
            if field.startswith("JobState="):
                return field.split("=", 1)[1]
    if "Invalid job id" in err:
        return ""
    return None


def main():
    jobid = sys.argv[1].split(";")[0].strip()
    for attempt in range(TRIES):
        word = state(jobid)
        if word is not None:
            break
        time.sleep(2 * (attempt + 1))
    if word is None:
        print(f"status.py: SLURM did not answer about job {jobid}; asking again later",
              file=sys.stderr)
        print("running")
    elif word == "COMPLETED":
        print("success")
    elif word in RUNNING:
        print("running")
    else:
        if word == "":
            print(f"status.py: SLURM no longer knows job {jobid} (no accounting); "
                  "counted as failed", file=sys.stderr)
        print("failed")


if __name__ == "__main__":
    main()
