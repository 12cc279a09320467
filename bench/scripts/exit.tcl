# Start-up case: the shell comes up and leaves at once.
exit 0
