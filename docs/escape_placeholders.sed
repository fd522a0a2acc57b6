# SPDX-License-Identifier: MIT
# The header comments write placeholders as <name> (GET .../title?id=<imdb_id>);
# Doxygen would read them as HTML tags, so they are escaped for it alone.
s/<([A-Za-z_][A-Za-z0-9_ ]*)>/\\<\1\\>/g
