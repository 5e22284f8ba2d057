@echo off
echo TEV Notes: nothing to note yet.
