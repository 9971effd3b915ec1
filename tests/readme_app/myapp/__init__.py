"""The application module that the README's walkthrough stores objects of."""
